// List rows written into the answer straight from their columns. A row reads, fails and is
// written exactly as reading it into its record and writing that record would; text and
// timestamp columns just go from the server's text into the answer without the record between,
// and floats in their plain form are read into the record but written from the server's text.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/json/writer.h"
#include "internal/pg/columns.h"

namespace api::controllers {

class RowText {
 public:
  // `fields`: the written members of the rows' record type (json::WrittenFields).
  explicit RowText(std::span<const json::WrittenField> fields) : fields_(fields) {}

  // Reads `row`: the columns that have to be are read into the record. Gives the failure
  // pg::ReadColumns would.
  Status Read(const pg::RecordRow& row);

  // Adds the record of the row last read to `list`.
  void Write(json::ListEnvelope& list, const pg::RecordRow& row);

 private:
  void Plan(const pg::RecordRow& row);

  std::span<const json::WrittenField> fields_;
  bool planned_ = false;
  std::vector<int> column_of_;      // per written member, the column that fills it, or -1
  std::vector<pg::AsIs> planned_how_;  // per column, by its type and destination
  std::vector<pg::AsIs> how_;       // per column of the row last read
  std::vector<std::string> times_;  // per column, a timestamp's answer text, quoted
  std::vector<std::string_view> as_is_;  // per column, the text written as it stands
};

}  // namespace api::controllers
