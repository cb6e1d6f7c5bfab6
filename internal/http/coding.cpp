/*
 * Picks a content coding from an Accept-Encoding value and compresses bodies with zlib or zstd.
 * NegotiateCoding splits the value at commas, has ReadElement and Thousandths turn each element
 * into a name and an integer weight, and keeps the heaviest coding on offer. NewCompressor builds
 * the matching coder, whose Add and Finish share one Run loop that appends to the caller's string.
 * A coder holds the state of a single stream, so Finish comes last and each body needs a new
 * coder.
 */
#include "internal/http/coding.h"

#include <zlib.h>
#include <zstd.h>

#include <array>
#include <optional>

#include "internal/common/assert.h"
#include "internal/common/text.h"
#include "internal/http/header_name.h"

namespace api::http {
namespace {

// The fast levels: a list's JSON repeats its member names row after row, which these already
// take most of.
constexpr int kGzipLevel = 1;
constexpr int kZstdLevel = 1;

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A qvalue in thousandths ("0.5" is 500); nullopt when it does not read.
std::optional<int> Thousandths(std::string_view q) {
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return std::nullopt;
  int value = (q[0] - '0') * 1000;
  if (q.size() == 1) return value;
  // Five characters leave room for three decimals, the finest step that thousandths can hold.
  if (q[1] != '.' || q.size() > 5) return std::nullopt;
  int scale = 100;
  for (char c : q.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    // For "0.25" this adds 2 * 100, then 5 * 10, giving 250.
    value += (c - '0') * scale;
    scale /= 10;
  }
  // Catches "1.001", which adds up to 1001; "1.000" still passes.
  return value > 1000 ? std::nullopt : std::optional<int>(value);
}

// One element of Accept-Encoding: its coding name and its weight (1000 when no q is given).
struct Accepted {
  std::string_view name;
  int weight = 1000;
};

Accepted ReadElement(std::string_view element) {
  Accepted out;
  const size_t semicolon = element.find(';');
  out.name = TrimSpace(element.substr(0, semicolon));
  std::string_view params =
      semicolon == std::string_view::npos ? std::string_view() : element.substr(semicolon + 1);
  while (!params.empty()) {
    const size_t end = params.find(';');
    const std::string_view param = TrimSpace(params.substr(0, end));
    params = end == std::string_view::npos ? std::string_view() : params.substr(end + 1);
    if (param.size() >= 2 && AsciiLower(param[0]) == 'q' && param[1] == '=') {
      // A weight that does not read counts as 0, so a malformed q turns the coding down instead of
      // accepting it at full weight. With several q parameters the last one holds.
      out.weight = Thousandths(TrimSpace(param.substr(2))).value_or(0);
    }
  }
  return out;
}

class GzipCompressor final : public Compressor {
 public:
  GzipCompressor() {
    // 16 + 15: a gzip wrapper around a full-size window.
    started_ = deflateInit2(&z_, kGzipLevel, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipCompressor() override {
    if (started_) deflateEnd(&z_);
  }
  bool Started() const { return started_; }
  // zlib's internal state points back at its z_stream, so the object must stay where it was
  // initialised; declaring these also suppresses moves.
  GzipCompressor(const GzipCompressor&) = delete;
  GzipCompressor& operator=(const GzipCompressor&) = delete;

  void Add(std::string_view plain, std::string& out) override { Run(plain, Z_NO_FLUSH, out); }
  void Finish(std::string& out) override { Run({}, Z_FINISH, out); }

 private:
  void Run(std::string_view plain, int flush, std::string& out) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z_.avail_in = static_cast<uInt>(plain.size());
    int result = Z_OK;
    // Without Z_FINISH the loop ends once the input is taken, and zlib may hold coded bytes back
    // for a later call; with it, the loop runs until the gzip trailer is out.
    do {
      const size_t room = deflateBound(&z_, z_.avail_in) + 64;
      const size_t before = out.size();
      // Grows the string by a worst-case estimate; after the call the part deflate left unused is
      // trimmed, and bytes already in `out` stay as they were.
      out.resize(before + room);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + before);
      z_.avail_out = static_cast<uInt>(room);
      result = deflate(&z_, flush);
      // Z_BUF_ERROR is let through: it only means that no progress was possible, as with an empty
      // Add.
      API_ASSERT(result != Z_STREAM_ERROR);
      out.resize(out.size() - z_.avail_out);
    } while (z_.avail_in > 0 || (flush == Z_FINISH && result != Z_STREAM_END));
  }

  z_stream z_{};
  bool started_ = false;
};

class ZstdCompressor final : public Compressor {
 public:
  ZstdCompressor() : z_(ZSTD_createCCtx()) {
    if (z_ != nullptr) ZSTD_CCtx_setParameter(z_, ZSTD_c_compressionLevel, kZstdLevel);
  }
  bool Started() const { return z_ != nullptr; }
  ~ZstdCompressor() override { ZSTD_freeCCtx(z_); }
  ZstdCompressor(const ZstdCompressor&) = delete;
  ZstdCompressor& operator=(const ZstdCompressor&) = delete;

  void Add(std::string_view plain, std::string& out) override {
    Run(plain, ZSTD_e_continue, out);
  }
  void Finish(std::string& out) override { Run({}, ZSTD_e_end, out); }

 private:
  void Run(std::string_view plain, ZSTD_EndDirective mode, std::string& out) {
    ZSTD_inBuffer in{plain.data(), plain.size(), 0};
    size_t left = 0;
    do {
      const size_t room = ZSTD_compressBound(in.size - in.pos) + ZSTD_CStreamOutSize();
      const size_t before = out.size();
      out.resize(before + room);
      ZSTD_outBuffer o{out.data() + before, room, 0};
      // `left` is what zstd still has to flush. It matters only for ZSTD_e_end, where 0 means the
      // frame is complete.
      left = ZSTD_compressStream2(z_, &o, &in, mode);
      API_ASSERT(!ZSTD_isError(left));
      out.resize(before + o.pos);
    } while (in.pos < in.size || (mode == ZSTD_e_end && left != 0));
  }

  ZSTD_CCtx* z_;
};

}  // namespace

std::string_view CodingName(Coding coding) {
  switch (coding) {
    case Coding::kGzip: return "gzip";
    case Coding::kZstd: return "zstd";
    case Coding::kIdentity: return {};
  }
  return {};
}

Coding NegotiateCoding(std::string_view accepted, int version) {
  if (version < 11) return Coding::kIdentity;
  // Ours, in the order we rank them; a name given explicitly wins over "*".
  constexpr std::array<Coding, 2> kOffered = {Coding::kZstd, Coding::kGzip};
  // A name given with q=0 stays set here, which keeps "*" from reviving it: "zstd;q=0, *" gives
  // zstd 0 and gzip 1000, so gzip is chosen.
  std::array<std::optional<int>, 2> named{};
  std::optional<int> any;
  while (!accepted.empty()) {
    const size_t comma = accepted.find(',');
    const Accepted element = ReadElement(accepted.substr(0, comma));
    accepted = comma == std::string_view::npos ? std::string_view() : accepted.substr(comma + 1);
    if (element.name == "*") any = element.weight;
    for (size_t i = 0; i < kOffered.size(); ++i) {
      if (EqualsIgnoreCase(element.name, CodingName(kOffered[i])) ||
          (kOffered[i] == Coding::kGzip && EqualsIgnoreCase(element.name, "x-gzip"))) {
        named[i] = element.weight;
      }
    }
  }
  Coding best = Coding::kIdentity;
  int best_weight = 0;
  for (size_t i = 0; i < kOffered.size(); ++i) {
    const int weight = named[i].value_or(any.value_or(0));
    // Strictly greater, so a weight of 0 never displaces identity and a tie stays with the earlier
    // entry: "gzip, zstd" gives zstd.
    if (weight > best_weight) {
      best = kOffered[i];
      best_weight = weight;
    }
  }
  return best;
}

std::unique_ptr<Compressor> NewCompressor(Coding coding) {
  API_ASSERT(coding != Coding::kIdentity);
  const auto started = [](auto coder) -> std::unique_ptr<Compressor> {
    if (!coder->Started()) return nullptr;
    return coder;
  };
  if (coding == Coding::kZstd) return started(std::make_unique<ZstdCompressor>());
  return started(std::make_unique<GzipCompressor>());
}

}  // namespace api::http
