#include "internal/http/redirect.h"

#include "internal/http/url_path.h"

namespace api::http {
namespace {

// Keeps ASCII letters, digits, "/" and "-", with every run of "/" reduced to one.
std::string SafePrefix(std::string_view cleaned) {
  std::string out;
  for (char c : cleaned) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '/' || c == '-';
    if (!kept || (c == '/' && out.ends_with('/'))) continue;
    out += c;
  }
  return out;
}

std::string ToggleTrailingSlash(std::string path) {
  if (path.size() > 1 && path.ends_with('/')) {
    path.pop_back();
  } else {
    path += '/';
  }
  return path;
}

// Cleans a path lexically and keeps its trailing "/", so "//host" cannot come out.
std::string CleanKeepingSlash(std::string_view path) {
  std::string out = CleanPath(path);
  if (path.ends_with('/') && !out.ends_with('/')) out += '/';
  return out;
}

// Cleans the path part of a target.
std::string CleanTargetPath(std::string_view target) {
  const size_t question = target.find('?');
  std::string out = CleanKeepingSlash(target.substr(0, question));
  if (question != std::string_view::npos) out += target.substr(question);
  return out;
}

}  // namespace

Redirect TrailingSlashRedirect(const RedirectRequest& request) {
  std::string path(request.path);
  const std::string prefix = CleanPath(request.forwarded_prefix);
  if (prefix != ".") path = SafePrefix(prefix) + "/" + path;

  Redirect out;
  out.status = request.method == "GET" ? 301 : 307;
  out.new_path = ToggleTrailingSlash(std::move(path));
  out.target = EscapePath(out.new_path);
  if (request.has_query) out.target += "?" + std::string(request.raw_query);
  out.location = EscapeNonAscii(CleanTargetPath(out.target));
  out.sent_path = CleanKeepingSlash(out.new_path);
  if (request.method == "GET") {
    out.body = "<a href=\"" + HtmlEscape(out.location) + "\">Moved Permanently</a>.\n\n";
  }
  return out;
}

}  // namespace api::http
