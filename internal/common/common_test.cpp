/*
 * Checks the small shared helpers: results, proxy lists, timestamps, quoting, text functions and
 * the cache of coroutine frames. The frame cache tests depend on what the current thread has kept
 * so far, so they compare counts taken before and after, or start a new thread to begin with an
 * empty cache. They skip themselves in builds where frames are not kept.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <type_traits>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/frame_cache.h"
#include "internal/common/ip_address.h"
#include "internal/common/quote.h"
#include "internal/common/task.h"
#include "internal/common/text.h"
#include "internal/common/timestamp.h"

namespace api {
namespace {

// `return {};` must not compile into a success: a Result is made from a value, an error or Ok().
static_assert(!std::is_default_constructible_v<Status>);
static_assert(!std::is_default_constructible_v<Result<int>>);
// This conversion is what lets a function returning a Result end with "return Fail(...)".
static_assert(std::is_convertible_v<std::unexpected<Error>, Result<int>>);

TEST(Result, OkIsASuccessAndFailCarriesTheKind) {
  EXPECT_TRUE(Ok().has_value());
  const Result<int> failed = Fail(ErrorKind::kBadInput, "bad");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ErrorKind::kBadInput);
  EXPECT_EQ(failed.error().text, "bad");
}

TEST(TrustedProxies, ParsesListsAndRejectsNonsense) {
  EXPECT_TRUE(TrustedProxies::Parse("all")->TrustsAll());
  EXPECT_EQ(TrustedProxies::Parse("127.0.0.1,::1")->Describe(), "127.0.0.1, ::1");
  EXPECT_EQ(TrustedProxies::Parse("none")->Describe(), "none");
  EXPECT_FALSE(TrustedProxies::Parse("none")->Trusts(*IpAddress::Parse("127.0.0.1")));
  EXPECT_TRUE(TrustedProxies::Parse("192.168.0.0/16")->Trusts(*IpAddress::Parse("192.168.44.1")));
  EXPECT_FALSE(TrustedProxies::Parse("192.168.0.0/17")->Trusts(*IpAddress::Parse("192.168.200.1")));
  for (std::string_view bad :
       {"localhost", "10.0.0.0/33", "::/129", "10.0.0.0/", "1.2.3.4/x", "01.2.3.4"}) {
    EXPECT_FALSE(TrustedProxies::Parse(bad)) << bad;
  }
}

TEST(Timestamp, CivilRoundTripAndRFC3339) {
  struct Case {
    CivilTime wall;
    int32_t nanos, offset;
    const char* want;
  };
  // A fraction drops its trailing zeros (500'000'000 gives .5) but keeps the leading ones (123
  // gives .000000123). Offsets are in seconds: 5 * 3600 + 1800 is +05:30.
  const Case cases[] = {
      {{1, 1, 1, 0, 0, 0}, 0, 0, "0001-01-01T00:00:00Z"},
      {{2024, 2, 29, 23, 59, 59}, 500'000'000, 0, "2024-02-29T23:59:59.5Z"},
      {{1969, 12, 31, 12, 0, 0}, 123, -3 * 3600, "1969-12-31T12:00:00.000000123-03:00"},
      {{9999, 12, 31, 1, 2, 3}, 0, 5 * 3600 + 1800, "9999-12-31T01:02:03+05:30"},
      {{0, 3, 1, 0, 0, 0}, 0, 0, "0000-03-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    const Timestamp t = Timestamp::FromCivil(c.wall, c.nanos, c.offset);
    EXPECT_EQ(FormatRFC3339(t), c.want);
    const CivilTime back = t.Wall();
    EXPECT_EQ(back.year, c.wall.year);
    EXPECT_EQ(back.second, c.wall.second);
  }
  EXPECT_TRUE(Timestamp{}.IsZero());
  // The default Timestamp is the start of year 1, not of 1970.
  EXPECT_EQ(Timestamp::FromCivil({1, 1, 1, 0, 0, 0}, 0, 0), Timestamp{});
}

TEST(Quote, EscapesLikeAStringLiteral) {
  EXPECT_EQ(Quote("abc"), "\"abc\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("\n\t\x01\x7f"), "\"\\n\\t\\x01\\x7f\"");
  EXPECT_EQ(Quote("ção"), "\"ção\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote("\u2028"), "\"\\u2028\"");
  EXPECT_EQ(Quote(" "), "\" \"");
}

TEST(Text, TrimCaseAndHexDigits) {
  EXPECT_EQ(Trim(" \t a b \t"), "a b");
  EXPECT_EQ(Trim("\r x\r", " \r"), "x");
  EXPECT_EQ(Trim(" \t "), "");
  EXPECT_EQ(Trim(""), "");
  EXPECT_EQ(AsciiLower("Content-TYPE ÀÉ"), "content-type ÀÉ");
  EXPECT_EQ(AsciiUpper("get ção"), "GET çãO");
  EXPECT_TRUE(AsciiEqualFold("Transfer-Encoding", "transfer-encoding"));
  EXPECT_FALSE(AsciiEqualFold("chunked", "chunke"));
  EXPECT_FALSE(AsciiEqualFold("[", "{"));  // 0x5B and 0x7B differ in the case bit only
  EXPECT_EQ(LowerFirst("Connection refused"), "connection refused");
  EXPECT_EQ(LowerFirst(""), "");
  // The rejected characters sit right beside the accepted ranges: "/" and ":" around 0 to 9, "@"
  // before A, "g" after f.
  const std::pair<char, int> digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15},
                                         {'g', -1}, {'/', -1}, {':', -1}, {'@', -1}};
  for (const auto& [c, value] : digits) EXPECT_EQ(HexDigitValue(c), value) << c;
}

// tzset makes the C library take up the new TZ, which then stays set for the rest of the process.
TEST(Timestamp, LocalTimeStamp) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(LocalTimeStamp(0, " "), "1970/01/01 00:00:00");
  EXPECT_EQ(LocalTimeStamp(1'700'000'000, " - "), "2023/11/14 - 22:13:20");
}

TEST(FrameCache, FreedFramesServeTheirClassOnlyUpToTheBound) {
  if (!frame_cache::kKeeps) GTEST_SKIP() << "frames are not kept under the address sanitizer";
  void* first = frame_cache::Allocate(100);
  frame_cache::Free(first, 100);
  void* again = frame_cache::Allocate(120);  // the same 64-byte class
  // Sizes 100 and 120 both round up to 128, so the freed frame is handed out again.
  EXPECT_EQ(again, first);
  frame_cache::Free(again, 120);

  const size_t before = frame_cache::KeptHere();
  std::vector<void*> frames;
  // The frames are all held before the first is freed; freeing each at once would reuse a single
  // frame and never reach the bound.
  for (size_t i = 0; i < 3 * frame_cache::kKept; ++i) frames.push_back(frame_cache::Allocate(200));
  for (void* f : frames) frame_cache::Free(f, 200);
  void* large = frame_cache::Allocate(frame_cache::kLargest + 1);
  frame_cache::Free(large, frame_cache::kLargest + 1);
  // Only the class of the 200-byte frames has grown, and the frame above kLargest must not be
  // kept, so the count rises by kKept at most.
  EXPECT_LE(frame_cache::KeptHere(), before + frame_cache::kKept);
  EXPECT_GE(frame_cache::KeptHere(), frame_cache::kKept);
}

// A thread-local made before the thread's first kept frame ends after the kept frames were freed:
// what it frees then goes to the heap, not to the freed cache.
std::atomic<size_t> kept_when_late_freed{99};
TEST(FrameCache, FramesFreedAfterTheThreadsDrainGoToTheHeap) {
  if (!frame_cache::kKeeps) GTEST_SKIP() << "frames are not kept under the address sanitizer";
  // A new thread starts with an empty cache, and its thread-local destructors have run by the time
  // join returns.
  std::thread([] {
    struct Late {
      void* frame = nullptr;
      ~Late() {
        frame_cache::Free(frame, 100);
        kept_when_late_freed = frame_cache::KeptHere();
      }
    };
    // Thread-locals are destroyed in reverse order of construction, so late must be made before
    // the first Free that keeps a frame.
    thread_local Late late;
    late.frame = frame_cache::Allocate(100);
    frame_cache::Free(frame_cache::Allocate(300), 300);  // the first kept frame
    EXPECT_EQ(frame_cache::KeptHere(), 1u);
  }).join();
  // The starting value 99 would show here if the destructor had not stored its count.
  EXPECT_EQ(kept_when_late_freed.load(), 0u);
}

Task<int> Inner(int x) { co_return x + 1; }
Task<int> Outer(int x) { co_return co_await Inner(x) * 2; }

TEST(FrameCache, TasksReuseTheirFrames) {
  if (!frame_cache::kKeeps) GTEST_SKIP() << "frames are not kept under the address sanitizer";
  EXPECT_EQ(Outer(1).RunHere(), 4);
  const size_t kept = frame_cache::KeptHere();
  EXPECT_GT(kept, 0u);  // the two frames went back to the cache
  for (int i = 0; i < 100; ++i) EXPECT_EQ(Outer(i).RunHere(), 2 * (i + 1));
  // An unchanged count means the loop gave back as many frames as it took.
  EXPECT_EQ(frame_cache::KeptHere(), kept);
}

}  // namespace
}  // namespace api
