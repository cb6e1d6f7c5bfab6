// The database layer's decisions, without a server: where a statement goes, and what is sent
// again after which outcome.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/database/database.h"
#include "internal/database/link.h"
#include "internal/database/pool.h"
#include "internal/database/statement.h"
#include "internal/loop/loop.h"

namespace api::database {
namespace {

// Builders for the tables below, each setting only the fields that its name stands for. Depth 0
// with every flag off is what Place takes for an idle session.
LinkView Idle() { return LinkView{}; }
LinkView Busy(size_t depth) { return LinkView{.depth = depth}; }
LinkView Stuck(size_t depth) { return LinkView{.depth = depth, .stuck = true}; }
LinkView Grouping(size_t depth) { return LinkView{.depth = depth, .group_room = true}; }
// Takes its argument by value, so it can be laid over another builder: SameHead(Stuck(3)) is a
// stuck session with three statements in flight, the next to be answered being a copy of the one
// placed.
LinkView SameHead(LinkView v) {
  v.same_head = true;
  return v;
}

TEST(Place, PicksTheSessionAStatementWaitsLeastOn) {
  // With these numbers Share() is (2 + 1) / 2 = 1, so a statement next on one session already has
  // its share, and Spare() is 1, so a third session may open while both others are stuck. A depth
  // of 4 makes Busy(4) a full session.
  const Limits limits{.size = 2, .overflow = 1, .depth = 4};
  const Want write{};
  const Want read{.read = true};
  const Want fresh{.fresh = true};
  struct Case {
    const char* what;
    std::vector<LinkView> links;
    // Sessions still being opened, for whatever statement. They count towards the size and the
    // spare ones just as open sessions do.
    size_t opening;
    Want want;
    Placement::Kind kind;
    // Compared only for kUse and kCheckIdle; the 0 in other rows is filler.
    size_t index;
  };
  // Several rows come in pairs that differ in one input. One busy session with none opening is
  // below the size of 2, so another opens; with one opening the count is 2, and the busy one is
  // used. Two stuck sessions leave room for a third (2 + 1 spare), but with one opening that place
  // is gone and the statement waits. Behind its own copy, depth 3 still has room and depth 4 does
  // not, so the statement waits there even though the other session has room.
  const Case cases[] = {
      {"nothing open: open one", {}, 0, write, Placement::kOpen, 0},
      {"an idle session is checked and taken", {Busy(1), Idle()}, 0, write, Placement::kCheckIdle, 1},
      {"below the size, a new one rather than a busy one", {Busy(1)}, 0, write, Placement::kOpen, 0},
      {"one being opened counts", {Busy(1)}, 1, write, Placement::kUse, 0},
      {"at the size, the least loaded", {Busy(3), Busy(1)}, 0, write, Placement::kUse, 1},
      {"a full session takes nothing", {Busy(4), Busy(4)}, 0, write, Placement::kWait, 0},
      {"a stuck one takes nothing", {Stuck(1), Busy(4)}, 0, write, Placement::kWait, 0},
      {"every one stuck: overflow", {Stuck(1), Stuck(1)}, 0, write, Placement::kOpen, 0},
      {"overflow used up", {Stuck(1), Stuck(1), Stuck(1)}, 0, write, Placement::kWait, 0},
      {"one overflow opened at a time", {Stuck(1), Stuck(1)}, 1, write, Placement::kWait, 0},
      {"an idle session rather than another statement's group", {Idle(), Grouping(2)}, 0, read,
       Placement::kCheckIdle, 0},
      {"every session busy: a read joins the group of this turn", {Busy(1), Grouping(2)}, 0, read,
       Placement::kUse, 1},
      {"a group with room on a session at the depth takes no read", {Busy(2), Grouping(4)}, 0,
       read, Placement::kUse, 0},
      {"a write does not look for a group", {Busy(1), Grouping(2)}, 0, write, Placement::kUse, 0},
      {"no read joins a stuck session's group",
       {Stuck(2), Idle()}, 0, read, Placement::kCheckIdle, 1},
      {"behind the same statement, even stuck, with room",
       {Busy(1), SameHead(Stuck(3))}, 0, write, Placement::kUse, 1},
      {"never past the depth, even behind a stuck copy of itself",
       {Busy(1), SameHead(Stuck(4))}, 0, write, Placement::kWaitBehind, 0},
      {"behind the same statement only with room; on its share it waits for its turn",
       {SameHead(Busy(4)), Busy(1)}, 0, write, Placement::kWaitBehind, 0},
      {"fresh: a new session while there is room", {Idle()}, 0, fresh, Placement::kOpen, 0},
      {"fresh: even past the statement's share", {SameHead(Busy(4))}, 0, fresh, Placement::kOpen, 0},
      {"fresh at the size: any other", {Idle(), Busy(1)}, 0, fresh, Placement::kCheckIdle, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The want of each row leaves its own `opening` at 0, so here sessions being opened count
    // towards the size and never towards the statement's share.
    const Placement p = Place(c.links, c.opening, c.want, limits);
    EXPECT_EQ(p.kind, c.kind);
    if (p.kind == Placement::kUse || p.kind == Placement::kCheckIdle) {
      EXPECT_EQ(p.index, c.index);
    }
  }
}

// However many copies of one statement wait (on a locked table, say), they are next on half the
// sessions at most: the rest stay with the other statements.
TEST(Place, AStatementIsNextOnHalfTheSessionsAtMost) {
  // Share() is (4 + 1) / 2 = 2 and Spare() is 0: copies of one statement may be next on two of the
  // four sessions, and nothing opens past the size.
  const Limits limits{.size = 4, .overflow = 0, .depth = 4};
  const Want write{};
  const Want read{.read = true};
  struct Case {
    const char* what;
    std::vector<LinkView> links;
    Want want;
    Placement::Kind kind;
    size_t index;
  };
  // The share counts sessions whose next statement is the same, open or being opened. In the last
  // row one open and one opening make 2, so the copy waits behind itself although only two of four
  // sessions are taken. A statement with no copy at the head of any session is not held by that
  // rule, and goes to the least loaded one that is not stuck, here index 3.
  const Case cases[] = {
      {"below its share, another session", {SameHead(Busy(4)), Busy(2), Idle()}, write,
       Placement::kCheckIdle, 2},
      {"on its share, no other session", {SameHead(Busy(4)), SameHead(Busy(4)), Idle()}, write,
       Placement::kWaitBehind, 0},
      {"on its share, no other group", {SameHead(Busy(4)), SameHead(Busy(4)), Grouping(1)}, read,
       Placement::kWaitBehind, 0},
      {"on its share, behind itself once stuck, with room",
       {SameHead(Busy(4)), SameHead(Stuck(3)), Idle()}, write, Placement::kUse, 1},
      {"on its share and stuck at the depth, it waits for its turn",
       {SameHead(Stuck(4)), SameHead(Stuck(4)), Idle()}, write, Placement::kWaitBehind, 0},
      {"another statement takes the rest", {Stuck(4), Stuck(4), Busy(3), Busy(1)}, write,
       Placement::kUse, 3},
      {"sessions being opened for it count", {SameHead(Busy(4))}, Want{.opening = 1},
       Placement::kWaitBehind, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The number being opened for this statement is also passed as the total being opened, so the
    // table assumes that no session is opening for another statement.
    const Placement p = Place(c.links, c.want.opening, c.want, limits);
    EXPECT_EQ(p.kind, c.kind);
    if (p.kind == Placement::kUse || p.kind == Placement::kCheckIdle) {
      EXPECT_EQ(p.index, c.index);
    }
  }
}

// A loop with one or two sessions: one statement held up on its share leaves the others room.
TEST(Place, AHeldStatementLeavesTheOthersASession) {
  struct Case {
    const char* what;
    // Depth stays at its default of 8, so Stuck(8) is full as well as stuck and even a copy of its
    // statement finds no room there.
    Limits limits;
    std::vector<LinkView> links;
    Want want;
    Placement::Kind kind;
  };
  // With size 1 the share of one statement is the whole loop, so Spare() is 1 even with no
  // overflow: a second session may open, a third may not. With size 2 the share is 1, which leaves
  // a session over, and Spare() is 0. An overflow of 2 outweighs the minimum of 1, so a third
  // session opens beside two stuck ones.
  const Case cases[] = {
      {"one session held: a spare one for another statement", Limits{.size = 1},
       {Stuck(8)}, Want{}, Placement::kOpen},
      {"one session held: its own copies wait behind it", Limits{.size = 1},
       {SameHead(Stuck(8))}, Want{}, Placement::kWaitBehind},
      {"the spare is one session", Limits{.size = 1}, {Stuck(8), Stuck(8)}, Want{},
       Placement::kWait},
      {"two sessions: the other half is there", Limits{.size = 2}, {Stuck(8)}, Want{},
       Placement::kOpen},
      {"two sessions, both held: no spare past the size", Limits{.size = 2},
       {Stuck(8), Stuck(8)}, Want{}, Placement::kWait},
      {"a larger overflow stands", Limits{.size = 1, .overflow = 2}, {Stuck(8), Stuck(8)}, Want{},
       Placement::kOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No row expects a session to be picked, so the kind alone is compared.
    EXPECT_EQ(Place(c.links, 0, c.want, c.limits).kind, c.kind);
  }
}

TEST(AfterOutcome, SendsAgainOnlyWhatCertainlyDidNotRunOrOnlyReads) {
  // Error text and kind are the same in every failure, so rows differ only in cause, in whether
  // the statement may have run, in whether rows were handed over, and in the intent.
  const auto failed = [](Cause cause, bool may_have_run, bool rows_seen) {
    return Outcome{.status = std::unexpected(Error{"x", ErrorKind::kStatementFailed}),
                   .cause = cause,
                   .may_have_run = may_have_run,
                   .rows_seen = rows_seen};
  };
  struct Case {
    const char* what;
    Outcome outcome;
    Intent intent;
    std::vector<Next> nexts;  // for the same outcome again and again, until kDone
  };
  // A lost write hangs on may_have_run: if true, a second send could apply it twice, so it ends at
  // once. A read may run twice, but not once its rows were handed over, since the caller would get
  // them again. A write refused as read-only changed nothing, so it is sent again although
  // may_have_run is true.
  const Case cases[] = {
      {"success", Outcome{}, Intent::kWrite, {Next::kDone}},
      {"a plain failure", failed(Cause::kDone, true, false), Intent::kRead, {Next::kDone}},
      {"a lost write that may have run is never sent again",
       failed(Cause::kLost, true, false), Intent::kWrite, {Next::kDone}},
      {"a lost write that never left: three tries, the last fresh",
       failed(Cause::kLost, false, false), Intent::kWrite,
       {Next::kAgain, Next::kAgainOnFresh, Next::kDone}},
      {"a lost read: three tries, the last fresh", failed(Cause::kLost, true, false), Intent::kRead,
       {Next::kAgain, Next::kAgainOnFresh, Next::kDone}},
      {"a lost read whose rows were handed over stands", failed(Cause::kLost, true, true),
       Intent::kRead, {Next::kDone}},
      {"a skipped read goes once more, alone", failed(Cause::kSkipped, true, false), Intent::kRead,
       {Next::kAgainAlone, Next::kDone}},
      {"a missing name: once more unnamed", failed(Cause::kNameMissing, true, false),
       Intent::kWrite, {Next::kAgainUnnamed, Next::kDone}},
      {"a name taken: once more unnamed", failed(Cause::kNameTaken, true, false), Intent::kWrite,
       {Next::kAgainUnnamed, Next::kDone}},
      {"prepared against another table: once more unnamed",
       failed(Cause::kPreparedAgainst, true, false), Intent::kRead,
       {Next::kAgainUnnamed, Next::kDone}},
      {"a stray cancel: twice more as it was", failed(Cause::kStrayCancel, true, false),
       Intent::kWrite, {Next::kAgain, Next::kAgain, Next::kDone}},
      {"a write refused as read-only: twice more, each on a fresh session",
       failed(Cause::kReadOnly, true, false), Intent::kWrite,
       {Next::kAgainOnFresh, Next::kAgainOnFresh, Next::kDone}},
      {"a stray cancel after rows stands", failed(Cause::kStrayCancel, true, true), Intent::kRead,
       {Next::kDone}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Carries the count of earlier attempts from call to call. The outcome passed in never
    // changes, so this is what turns kAgain into kAgainOnFresh and then kDone. Each row needs a
    // new one.
    Tries tries;
    std::vector<Next> got;
    // The longest expected sequence has three steps. The bound lets a rule that never reaches
    // kDone fail the comparison instead of hanging the test.
    for (int i = 0; i < 10; ++i) {
      got.push_back(AfterOutcome(c.outcome, c.intent, tries));
      if (got.back() == Next::kDone) break;
    }
    EXPECT_EQ(got, c.nexts);
  }
}

TEST(GroupFor, AGroupLeavesWholeBelowLibpqsFlushSize) {
  struct Case {
    const char* what;
    // The first two describe the group already open, `bytes` is the read to be added, and
    // `max_reads` caps the group's count.
    size_t reads, group_bytes, bytes, max_reads;
    GroupStep step;
  };
  // The byte bound is inclusive: a group of kGroupBytes - 300 still takes a read of 300, while a
  // read of kGroupBytes + 1 fits no group and goes alone.
  const Case cases[] = {
      {"no group open: it opens one", 0, 0, 300, 8, GroupStep::kJoin},
      {"room for it", 3, 900, 300, 8, GroupStep::kJoin},
      {"the group is full by count", 8, 2400, 300, 8, GroupStep::kNewGroup},
      {"the group would pass the flush size", 3, 7900, 300, 8, GroupStep::kNewGroup},
      {"exactly at the bound", 1, kGroupBytes - 300, 300, 8, GroupStep::kJoin},
      {"larger than any group", 0, 0, kGroupBytes + 1, 8, GroupStep::kAlone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(GroupFor(c.reads, c.group_bytes, c.bytes, c.max_reads), c.step);
  }
  // The bound of a statement's messages counts its text only when it is parsed.
  Statement st;
  st.sql = std::string(100, 'x');
  st.name = "s_0123456789abcdef";
  // The name has 18 characters and counts twice whether or not the text is parsed: 48 + 36 + 100 =
  // 184 with the text, 84 without.
  EXPECT_EQ(MessageBytes(st, true), 48 + 2 * 18 + 100u);
  EXPECT_EQ(MessageBytes(st, false), 48 + 2 * 18u);
}

TEST(PoolSettings, EachLoopTakesItsShareRoundedUp) {
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  // Rounding up means the loops together may exceed the size: 3 over two loops gives 2 each, 4 in
  // all, and 1 over four loops still gives each loop one. Size 0 stays 0, which means sessions
  // outside the pool.
  EXPECT_EQ((PoolSettings{.size = 16, .loops = 2}.PerLoop(16)), 8u);
  EXPECT_EQ((PoolSettings{.size = 3, .loops = 2}.PerLoop(3)), 2u);
  EXPECT_EQ((PoolSettings{.size = 1, .loops = 4}.PerLoop(1)), 1u);
  EXPECT_EQ((PoolSettings{.size = 0, .loops = 4}.PerLoop(0)), 0u);
}

// Nothing listens on port 1: a handle that tried to connect would fail with another text.
TEST(Pool, AClosedPoolGivesNoHandle) {
  // Size 0 gives each caller a session of its own and size 2 goes through the pool; both must
  // refuse once closed.
  for (size_t size : {0u, 2u}) {
    SCOPED_TRACE(size);
    OpenPool(PoolSettings{.size = size, .conninfo = "host=127.0.0.1 port=1 sslmode=disable"});
    ClosePool();
    auto handle = loop::Await(ConnectDB());
    // Stops the test here if a handle came back, because error() may only be read when there is no
    // value.
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error().text, "database: the connection pool is closed");
    EXPECT_EQ(CurrentStats().open, 0u);
  }
}

}  // namespace
}  // namespace api::database
