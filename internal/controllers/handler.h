// Pieces every handler shares: binding the body, the id path parameter, opening the database
// handle, and answering with a one-member JSON object. Each helper that fails has already
// answered; the handler just returns.
#pragma once

#include <atomic>
#include <initializer_list>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/common/error.h"
#include "internal/common/task.h"
#include "internal/controllers/row_text.h"
#include "internal/database/database.h"
#include "internal/http/busy.h"
#include "internal/http/context.h"
#include "internal/json/reader.h"
#include "internal/json/writer.h"

namespace api::controllers {

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// Answers `status` with the JSON text `body`. A text that could not be written is answered 500
// with {"message": <the writer's failure>} instead, and that failure is attached to the request.
void AnswerJson(http::Context& c, int status, Result<std::string> body);

// Answers `status` with the one-member object {"member": value}.
template <class T>
void AnswerEnvelope(http::Context& c, int status, std::string_view member, const T& value) {
  std::string body;
  body.reserve(1024);  // a record's answer, written without growing it step by step
  Status written = json::WriteEnvelope(body, member, value);
  if (!written) return AnswerJson(c, status, std::unexpected(std::move(written.error())));
  AnswerJson(c, status, std::move(body));
}

// The answer of a list route, {"member":[...]} or {"member":null}, written as the list's rows are
// read, so that the list is held once, as the answer's text. The text counts against the room
// for answers not yet taken by their clients while it grows: MakeRoom() first, then hand Rows()
// to the store operation, and Send() once it has succeeded. A text that finds no room is
// dropped and the answer is the busy one; when the store operation fails, the text written so
// far is simply dropped.
template <Described R>
class ListAnswer {
 public:
  // `whole`: the whole list, whose size is learned apart from pages' and searches'.
  ListAnswer(http::Context& c, std::string_view member, bool whole = true)
      : last_size_(last_sizes_[whole ? 0 : 1]), c_(c), member_(member) {}
  ListAnswer(const ListAnswer&) = delete;
  ListAnswer& operator=(const ListAnswer&) = delete;

  // Holds room for a text the size of the route's previous answer of the same kind (whole, or a
  // page or search); when there is none, answers busy and gives false.
  bool MakeRoom() {
    const size_t expected = last_size_.load(std::memory_order_relaxed);
    if (!Hold(expected)) {
      http::RespondBusy(c_);
      return false;
    }
    // Room for some growth too, so that a long text is not copied as it grows. Large texts
    // are mapped on their own: pages never written stay unused.
    text_.emplace(member_, expected + expected / 8);
    return true;
  }

  database::RowSink<R> Rows() {
    return database::RowSink<R>::Rows(
        [this, rows = RowText(json::WrittenFields<R>())](const pg::RecordRow& row) mutable {
          if (Status read = rows.Read(row); !read) return read;
          ++count_;
          last_id_ = static_cast<const R*>(row.record)->ID;
          if (!text_) return Ok();
          rows.Write(*text_, row);
          const size_t size = text_->Size();
          if (size > held_ && !Hold(size - held_ + kRoomStep)) text_.reset();
          return Ok();
        });
  }

  // The rows handed over so far, and the id of the last.
  size_t Count() const { return count_; }
  uint64_t LastId() const { return last_id_; }

  // Answers 200 with the list (a record that could not be written: 500, as AnswerEnvelope
  // answers), or busy when the text found no room. `headers` with an empty value are left out.
  void Send(std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {}) && {
    if (!text_) return http::RespondBusy(c_);
    auto text = std::move(*text_).Finish();
    if (text) last_size_.store(text->size(), std::memory_order_relaxed);
    if (text) {
      for (const auto& [name, value] : headers) {
        if (!value.empty()) c_.SetHeader(name, value);
      }
    }
    AnswerJson(c_, 200, std::move(text));
  }

 private:
  // The room grows by at least this much at a time.
  static constexpr size_t kRoomStep = 64 * 1024;

  bool Hold(size_t bytes) {
    if (!c_.HoldAnswerRoom(bytes)) return false;
    held_ += bytes;
    return true;
  }

  static inline std::atomic<size_t> last_sizes_[2]{};
  std::atomic<size_t>& last_size_;
  http::Context& c_;
  std::string_view member_;
  size_t held_ = 0;
  size_t count_ = 0;
  uint64_t last_id_ = 0;
  std::optional<json::ListEnvelope> text_;
};

inline void AnswerMessage(http::Context& c, int status, std::string_view text) {
  AnswerEnvelope(c, status, "message", text);
}

// Binds the request body into `rec`; on failure answers 400 with the binding text.
template <Described R>
bool BindBody(http::Context& c, R& rec) {
  if (auto st = json::Bind(c.Body(), rec); !st) {
    AnswerMessage(c, 400, st.error().text);
    return false;
  }
  return true;
}

// The unsigned decimal 64-bit reading of an id: digits only, leading zeros allowed.
// Fails with a text naming the parse, the quoted input and "invalid syntax" or
// "value out of range".
Result<uint64_t> ParseId(std::string_view text);

// The `id` path parameter: empty or a single space answers 400 with `invalid_text`; a value that
// does not parse answers 500 with the parser's text.
std::optional<uint64_t> IdParam(http::Context& c, std::string_view invalid_text);

// Opens the request's database handle; on failure answers 500 with the connection text.
Task<std::optional<database::Handle>> Connect(http::Context& c);

// Answers the failure of password work: 503 busy when its line was full or waited too long, else
// 500 with its text.
void AnswerPasswordFailure(http::Context& c, const Error& failure);

}  // namespace api::controllers
