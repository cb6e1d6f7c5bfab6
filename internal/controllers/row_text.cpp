#include "internal/controllers/row_text.h"

#include "internal/pg/time_text.h"

namespace api::controllers {

// The results of one statement share their destinations and column types, so the column behind
// each member, and how each column stands for its value, are found once.
void RowText::Plan(const pg::RecordRow& row) {
  planned_ = true;
  planned_how_.clear();
  for (size_t c = 0; c < row.columns.size(); ++c) {
    planned_how_.push_back(pg::HowAsIs(row.columns[c].type, row.dests[c]));
  }
  const char* base = static_cast<const char*>(row.record);
  column_of_.assign(fields_.size(), -1);
  for (size_t f = 0; f < fields_.size(); ++f) {
    for (size_t c = 0; c < row.dests.size(); ++c) {
      // A later column overwrites an earlier one of the same field, as when read in order.
      if (row.dests[c].ptr == base + fields_[f].offset) column_of_[f] = static_cast<int>(c);
    }
  }
}

Status RowText::Read(const pg::RecordRow& row) {
  if (row.columns.size() != row.dests.size()) return pg::ReadColumns(row.columns, row.dests);
  if (!planned_) Plan(row);
  const size_t n = row.columns.size();
  how_.resize(n);
  times_.resize(n);
  as_is_.resize(n);
  for (size_t c = 0; c < n; ++c) {
    const pg::ColumnValue& col = row.columns[c];
    pg::AsIs how = col.null ? pg::AsIs::kRead : planned_how_[c];
    if (how == pg::AsIs::kTime) {
      std::string& quoted = times_[c];
      quoted.assign(1, '"');
      if (pg::AppendPlainTimeAsRFC3339(quoted, col.text)) {
        quoted.push_back('"');
      } else {
        how = pg::AsIs::kRead;
      }
    }
    std::string_view& as_is = as_is_[c];
    as_is = col.text;
    if (how == pg::AsIs::kNumber) {
      as_is = pg::PlainNumber(col.text);
      if (as_is.empty()) how = pg::AsIs::kRead;
    }
    if (how == pg::AsIs::kRead || how == pg::AsIs::kNumber) {
      if (auto read = pg::ReadColumn(static_cast<int>(c), col, row.dests[c]); !read) return read;
    }
    how_[c] = how;
  }
  return Ok();
}

void RowText::Write(json::ListEnvelope& list, const pg::RecordRow& row) {
  list.AddWith([&](json::Writer& w) {
    return w.Record(fields_, row.record, [&](size_t f, json::Writer& out) {
      const int c = column_of_[f];
      if (c < 0) return false;
      switch (how_[c]) {
        case pg::AsIs::kText: out.String(as_is_[c]); return true;
        case pg::AsIs::kTime: out.Raw(times_[c]); return true;
        case pg::AsIs::kNumber: out.Raw(as_is_[c]); return true;
        case pg::AsIs::kRead: return false;
      }
      return false;
    });
  });
}

}  // namespace api::controllers
