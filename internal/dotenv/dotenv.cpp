/*
 * Turns `.env` text into name and value pairs and puts them into the process environment.
 * LoadDotenv reads the file, ParseDotenv evens out the line ends and runs a Parser over the
 * result, and variables are set only after the whole text has parsed. The Parser moves a single
 * position forward through the text, and the settings it has gathered so far double as the table
 * in which `$NAME` references are looked up. Faults travel back as Result values, and the first
 * one ends the work.
 */
#include "internal/dotenv/dotenv.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "internal/common/quote.h"
#include "internal/common/text.h"

namespace api::dotenv {
namespace {

constexpr std::string_view kNoClosingQuote = ".env: a quoted value has no closing quote";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_' || c == '.';
}

// Names that `$NAME` and `${NAME}` may refer to.
bool IsReferenceChar(char c) { return (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_'; }

// One byte as a character literal: '\n', '\xef', '\''.
std::string CharLiteral(char c) {
  // Handled apart because this character needs a backslash between single quotes. For the rest,
  // Quote does the escaping and its outer double quotes are swapped for single ones.
  if (c == '\'') return "'\\''";
  std::string literal = Quote(std::string_view(&c, 1));
  literal.front() = '\'';
  literal.back() = '\'';
  return literal;
}

std::unexpected<Error> UnexpectedCharacter(char c) {
  return Fail(".env: unexpected character " + CharLiteral(c) + " in a setting name");
}

// Only a `\r` directly before `\n` is dropped, inside quoted values too. A lone `\r` stays, so in
// a name it is reported as an unexpected character.
std::string NormalizeLineEnds(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

// The operating system's message for `err`, starting in lower case.
std::string SystemMessage(int err) { return LowerFirst(std::strerror(err)); }

// Serves one Run, which moves the gathered settings out. It holds only a view, so the text must
// outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<std::vector<Setting>> Run() {
    for (;;) {
      SkipBlankLines();
      if (AtEnd()) return std::move(settings_);
      if (Peek() == '#') {
        SkipRestOfLine();
        continue;
      }
      SkipExport();
      auto name = ReadName();
      if (!name) return std::unexpected(name.error());
      auto value = ReadValue();
      if (!value) return std::unexpected(value.error());
      settings_.emplace_back(std::move(*name), std::move(*value));
    }
  }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek() const { return text_[pos_]; }

  void SkipBlanks() {
    while (!AtEnd() && IsBlank(Peek())) ++pos_;
  }

  void SkipBlankLines() {
    while (!AtEnd() && (IsBlank(Peek()) || Peek() == '\n')) ++pos_;
  }

  void SkipRestOfLine() {
    const size_t end = text_.find('\n', pos_);
    pos_ = end == std::string_view::npos ? text_.size() : end + 1;
  }

  // Drops a leading "export" and its blanks when a name follows them.
  void SkipExport() {
    constexpr std::string_view kExport = "export";
    if (!text_.substr(pos_).starts_with(kExport)) return;
    size_t next = pos_ + kExport.size();
    if (next >= text_.size() || !IsBlank(text_[next])) return;
    while (next < text_.size() && IsBlank(text_[next])) ++next;
    // The position moves only when a name follows: `export A=1` yields `A`, while in `export =2`
    // the word itself remains to be read as the name.
    if (next < text_.size() && IsNameChar(text_[next])) pos_ = next;
  }

  // The name up to and past its `=` or `:`, trimmed of blanks.
  Result<std::string> ReadName() {
    const size_t start = pos_;
    while (!AtEnd() && (IsNameChar(Peek()) || IsBlank(Peek()))) ++pos_;
    // The end of the text is reported as a newline, so a name without a separator gives the same
    // fault whether or not its line is terminated.
    if (AtEnd()) return UnexpectedCharacter('\n');
    const char separator = Peek();
    // A newline is no name character, so the scan stops there and a name cannot run on into the
    // next line. The fault carries this one character and nothing else of the line.
    if (separator != '=' && separator != ':') return UnexpectedCharacter(separator);
    const std::string_view name = Trim(text_.substr(start, pos_ - start));
    if (name.empty()) return UnexpectedCharacter(separator);
    ++pos_;
    return std::string(name);
  }

  Result<std::string> ReadValue() {
    // Kept from before the blanks because an unquoted value needs them to recognise a comment: in
    // `V= #x` the `#` counts only since a blank precedes it.
    const size_t afterSeparator = pos_;
    SkipBlanks();
    if (!AtEnd() && Peek() == '\'') return ReadSingleQuoted();
    if (!AtEnd() && Peek() == '"') return ReadDoubleQuoted();
    return ReadUnquoted(afterSeparator);
  }

  Result<std::string> ReadSingleQuoted() {
    // The next single quote closes the value whatever stands before it, since backslashes and `$`
    // have no meaning here. The search crosses newlines, so the value may span lines.
    const size_t close = text_.find('\'', pos_ + 1);
    if (close == std::string_view::npos) return Fail(std::string(kNoClosingQuote));
    std::string value(text_.substr(pos_ + 1, close - pos_ - 1));
    pos_ = close + 1;
    SkipRestOfLine();
    return value;
  }

  Result<std::string> ReadDoubleQuoted() {
    std::string value;
    for (++pos_; !AtEnd();) {
      const char c = Peek();
      if (c == '"') {
        ++pos_;
        SkipRestOfLine();
        return value;
      }
      if (c == '\\') {
        // A backslash as the very last character has nothing to escape, so the value is unclosed.
        if (pos_ + 1 >= text_.size()) break;
        const char escaped = text_[pos_ + 1];
        // Only `n` and `r` become control characters. Any other escaped character stands for
        // itself, which covers `\"`, `\\` and `\$` but also turns `\t` into a plain `t`.
        value.push_back(escaped == 'n' ? '\n' : escaped == 'r' ? '\r' : escaped);
        pos_ += 2;
      } else if (c == '$') {
        // A double quote is no reference character, so a reference cannot swallow the closing
        // quote.
        pos_ = ExpandReference(text_, pos_, value);
      } else {
        value.push_back(c);
        ++pos_;
      }
    }
    return Fail(std::string(kNoClosingQuote));
  }

  // The rest of the line from `from`, without its comment and surrounding blanks, expanded.
  std::string ReadUnquoted(size_t from) {
    // When no newline is left, find returns npos, the largest value, and min turns it into the end
    // of the text.
    const size_t end = std::min(text_.find('\n', from), text_.size());
    std::string_view line = text_.substr(from, end - from);
    // Stops on the newline itself, which SkipBlankLines consumes before the next setting.
    pos_ = end;
    // Searches from the right, so `p a #b #c` loses only `#c`. Index 0 is left out because it has
    // no character before it to test.
    for (size_t i = line.size(); i-- > 1;) {
      if (line[i] == '#' && IsBlank(line[i - 1])) {
        line = line.substr(0, i);
        break;
      }
    }
    return Expand(Trim(line));
  }

  // Replaces `$NAME` and `${NAME}` in `s`; `\$` is a literal `$`, other backslashes stay.
  std::string Expand(std::string_view s) const {
    // A single pass: text that a reference brings in is not scanned again, so a `$` within it
    // stays literal.
    std::string out;
    for (size_t i = 0; i < s.size();) {
      if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '$') {
        out.push_back('$');
        i += 2;
      } else if (s[i] == '$') {
        i = ExpandReference(s, i, out);
      } else {
        out.push_back(s[i++]);
      }
    }
    return out;
  }

  // `s[at]` is a `$`: appends what the reference there stands for, or a lone `$` when no
  // reference follows, and returns the index past it.
  size_t ExpandReference(std::string_view s, size_t at, std::string& out) const {
    // For `${A}-` with `at` 0, the name starts at 2 and ends at 3, and the returned index is 4,
    // the `-`.
    const bool braced = at + 1 < s.size() && s[at + 1] == '{';
    const size_t nameStart = at + (braced ? 2 : 1);
    size_t nameEnd = nameStart;
    while (nameEnd < s.size() && IsReferenceChar(s[nameEnd])) ++nameEnd;
    const bool closed = !braced || (nameEnd < s.size() && s[nameEnd] == '}');
    // Only the `$` is consumed here, so the caller copies what follows as ordinary text: `${A $`
    // comes out unchanged.
    if (nameEnd == nameStart || !closed) {
      out.push_back('$');
      return at + 1;
    }
    out += EarlierValue(s.substr(nameStart, nameEnd - nameStart));
    return nameEnd + (braced ? 1 : 0);
  }

  // Searches backwards so that the latest earlier line wins. The setting being read is not in the
  // list yet, so `A=$A$A` sees the previous `A`. An unknown name gives empty text, and the process
  // environment is not consulted.
  std::string_view EarlierValue(std::string_view name) const {
    for (auto it = settings_.rbegin(); it != settings_.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return {};
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::vector<Setting> settings_;
};

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + SystemMessage(errno));
  std::string data;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, as close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Fail("read " + path + ": " + SystemMessage(err));
    }
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// One entry per name, in order of first appearance, holding the name's last value.
std::vector<Setting> LastValuePerName(std::vector<Setting> settings) {
  std::vector<Setting> unique;
  std::unordered_map<std::string, size_t> index;
  for (auto& [name, value] : settings) {
    // try_emplace copies the name into the index, which leaves the original free to be moved
    // below. With A=1, B=2, A=3 the result is A=3, B=2.
    const auto [it, inserted] = index.try_emplace(name, unique.size());
    if (inserted) {
      unique.emplace_back(std::move(name), std::move(value));
    } else {
      unique[it->second].second = std::move(value);
    }
  }
  return unique;
}

}  // namespace

Result<std::vector<Setting>> ParseDotenv(std::string_view contents) {
  // The parser views this local copy. The settings it returns own their strings, so they outlive
  // it.
  const std::string text = NormalizeLineEnds(contents);
  return Parser(text).Run();
}

Status LoadDotenv(const std::string& path) {
  const auto contents = ReadWholeFile(path);
  if (!contents) return std::unexpected(contents.error());
  auto settings = ParseDotenv(*contents);
  if (!settings) return std::unexpected(settings.error());
  for (const auto& [name, value] : LastValuePerName(std::move(*settings))) {
    // The final 0 tells setenv to leave an existing variable alone. Duplicates must be merged
    // beforehand, or the first line would win over the later one. A failure here keeps the
    // variables already set.
    if (::setenv(name.c_str(), value.c_str(), 0) != 0)
      return Fail("set environment: " + SystemMessage(errno));
  }
  return Ok();
}

}  // namespace api::dotenv
