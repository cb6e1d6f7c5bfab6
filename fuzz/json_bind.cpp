// Request bodies bound into records. A body that binds must write back out, and what is written
// must bind again: after one pass (which turns invalid UTF-8 into U+FFFD) writing and binding
// reach a fixed point.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/require.h"
#include "internal/json/reader.h"
#include "internal/json/writer.h"
#include "internal/models/funcionario.h"
#include "internal/models/imovel.h"

namespace {

template <class R>
std::string Written(const R& rec) {
  std::string out;
  api::json::Writer writer(out);
  Require(api::json::WriteValue(writer, rec).has_value(), "a bound record writes");
  return out;
}

template <class R>
std::string Rebound(std::string_view written) {
  R rec;
  Require(api::json::Bind(written, rec).has_value(), "a written record binds");
  return Written(rec);
}

template <class R>
void BindAndWriteBack(std::string_view body, std::string_view member) {
  R rec;
  if (!api::json::Bind(body, rec)) return;
  std::string envelope;
  Require(api::json::WriteEnvelope(envelope, member, rec).has_value(), "a bound record writes");
  const std::string once = Rebound<R>(Written(rec));
  Require(Rebound<R>(once) == once, "writing and binding again changes nothing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  BindAndWriteBack<api::models::Funcionario>(body, "funcionario");
  BindAndWriteBack<api::models::Imovel>(body, "imovel");
  return 0;
}
