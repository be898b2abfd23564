// The C-handle owner: each handle is destroyed exactly once, whichever way it leaves (scope end,
// reset, assignment over it, close), never when it was moved on or released, and never when
// empty; destroy functions taking the handle or its address, and struct handles held by value.

#include "util/c_handle.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

namespace {

using vexa::util::CHandle;

// A fake C library that records what it destroyed.
struct Thing {
    int id;
};
std::vector<int> g_destroyed;

void destroy_thing(Thing* thing) {
    g_destroyed.push_back(thing->id);
    delete thing;
}
// The DuckDB style: the address of the handle, which the library clears.
void destroy_thing_at(Thing** thing) {
    destroy_thing(*thing);
    *thing = nullptr;
}
int close_thing(Thing* thing) {
    destroy_thing(thing);
    return 42;
}
// A handle held by value (duckdb_result, zip_error_t).
struct Record {
    int id = 0;
};
void destroy_record(Record* record) { g_destroyed.push_back(record->id); }

using ThingHandle = CHandle<Thing*, destroy_thing>;
using ThingAtHandle = CHandle<Thing*, destroy_thing_at>;
using RecordHandle = CHandle<Record, destroy_record>;

class CHandleTest : public testing::Test {
  protected:
    void SetUp() override { g_destroyed.clear(); }
};

TEST_F(CHandleTest, DestroysOnceWhicheverWayTheHandleLeaves) {
    {
        ThingHandle a(new Thing{1});
        ThingHandle b(new Thing{2});
        ThingHandle c(std::move(a));  // moves on: nothing destroyed
        EXPECT_TRUE(a.empty());
        EXPECT_EQ(c.get()->id, 1);
        b = std::move(c);  // 2 is assigned over
        EXPECT_EQ(g_destroyed, (std::vector<int>{2}));
        b.reset(new Thing{3});  // 1 goes
        ThingHandle d(new Thing{4});
        d.reset();
        EXPECT_TRUE(d.empty());
        d.reset();  // empty: nothing to destroy
        b = std::move(b);
        EXPECT_EQ(b.get()->id, 3);
    }  // 3 at the end of the scope
    EXPECT_EQ(g_destroyed, (std::vector<int>{2, 1, 4, 3}));
}

TEST_F(CHandleTest, EmptyAndReleasedHandlesAreNeverDestroyed) {
    {
        ThingHandle none;
        ThingHandle null(nullptr);
        EXPECT_FALSE(none);
        EXPECT_FALSE(null);
        ThingHandle kept(new Thing{5});
        Thing* raw = kept.release();
        EXPECT_TRUE(kept.empty());
        delete raw;
    }
    EXPECT_TRUE(g_destroyed.empty());
}

TEST_F(CHandleTest, DestroyTakingTheAddressGetsTheHandlesOwnSlot) {
    {
        ThingAtHandle a(new Thing{6});
        ThingAtHandle b(std::move(a));
        // A C call that fills a handle in through an out-parameter.
        ThingAtHandle c;
        *c.out() = new Thing{7};
        *c.out() = new Thing{8};  // 7 goes before the slot is handed out again
        EXPECT_EQ(g_destroyed, (std::vector<int>{7}));
    }
    EXPECT_EQ(g_destroyed, (std::vector<int>{7, 8, 6}));
}

TEST_F(CHandleTest, CloseReturnsWhatTheDestroyFunctionReports) {
    CHandle<Thing*, close_thing> handle(new Thing{9});
    EXPECT_EQ(handle.close(), 42);
    EXPECT_TRUE(handle.empty());
    EXPECT_EQ(g_destroyed, (std::vector<int>{9}));

    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    CHandle<std::FILE*, std::fclose> owned(file);
    EXPECT_EQ(owned.close(), 0);
}

TEST_F(CHandleTest, StructHandlesAreOwnedOnceFilledInWhateverTheyHold) {
    {
        RecordHandle empty;
        EXPECT_TRUE(empty.empty());
        RecordHandle filled;
        // A failed C call may leave the struct zeroed; its library still wants it destroyed.
        Record* slot = filled.out();
        EXPECT_EQ(slot, filled.get());
        EXPECT_FALSE(filled.empty());
        RecordHandle given(Record{11});
        RecordHandle moved(std::move(given));
        EXPECT_TRUE(given.empty());
        EXPECT_EQ(moved.get()->id, 11);
        moved = std::move(filled);  // 11 is assigned over
        EXPECT_EQ(g_destroyed, (std::vector<int>{11}));
        RecordHandle closed(Record{12});
        closed.close();
        EXPECT_TRUE(closed.empty());
    }
    EXPECT_EQ(g_destroyed, (std::vector<int>{11, 12, 0}));
}

TEST_F(CHandleTest, NumberHandlesUseTheirOwnEmptyValue) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int read_end = fds[0];
    {
        CHandle<int, ::close, -1> owned(read_end);
        CHandle<int, ::close, -1> none;
        EXPECT_TRUE(none.empty());
        CHandle<int, ::close, -1> zero(0);  // standard input is a handle like any other
        EXPECT_FALSE(zero.empty());
        EXPECT_EQ(zero.release(), 0);
        CHandle<int, ::close, -1> write_end(fds[1]);
        EXPECT_EQ(write_end.close(), 0);
        EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);
        EXPECT_NE(::fcntl(read_end, F_GETFD), -1);
    }
    errno = 0;
    EXPECT_EQ(::fcntl(read_end, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
