// The resource manager: the start-up tree, the path syntax, and descriptor numbering.
#include <gtest/gtest.h>
#include <string.h>
#include <map>
#include <random>
#include <set>
#include <string>
#include "console.h"
#include "fakes/scall_env.h"
#include "fakes/sched_env.h"
#include "mem/small.h"
#include "res/manager.h"
#include "serial.h"
#include "tables.h"

namespace {

class ResTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeSched_Reset();
        FakeScall_Reset();
        Mem_SmallReset();  // the pages underneath went with the reset
        Res_InitManager();
        FakePrintf_Output.clear();
    }
    void TearDown() override {
        Mem_SmallReset();
        FakeSched_Reset();
        FakeScall_Reset();
    }
    static Resource* Named(const char* path) {
        Resource* r = Res_ParsePath(path);
        return r;
    }
    static std::string NameOf(Resource* r) {
        return r == nullptr ? "(null)" : std::string(r->Name, r->NameLength);
    }
};

TEST_F(ResTest, StartUpTreeAndPreOpenedDescriptors) {
    Resource* terminal = Named("UI>Terminal");
    Resource* serial = Named("UI>Serial");
    Resource* keyboard = Named("UI>Keyboard");
    ASSERT_NE(terminal, nullptr);
    ASSERT_NE(serial, nullptr);
    ASSERT_NE(keyboard, nullptr);
    SendResDataFunc toTerminal = &PutChar, toSerial = &Serial_SendChar;
    EXPECT_EQ(terminal->Data, reinterpret_cast<void*>(toTerminal));
    EXPECT_EQ(serial->Data, reinterpret_cast<void*>(toSerial));
    EXPECT_EQ(keyboard->Input, &Tables_LastKBDKey);
    EXPECT_EQ(keyboard->DatSize, 2u);
    EXPECT_EQ(keyboard->Data, nullptr);
    EXPECT_EQ(terminal->Parent, Named("UI"));
    EXPECT_EQ(Named("UI")->Parent, &RootRes);

    ASSERT_EQ(OpenDescs->size, 3u);
    Resource* expected[3] = {terminal, serial, nullptr};
    for (ResDesc d = 0; d < 3; d++) {
        Descriptor* desc = Res_GetDescFromRD(d);
        ASSERT_NE(desc, nullptr);
        EXPECT_EQ(desc->Res, expected[d]) << d;
        EXPECT_EQ(desc->Proc, 0u);
    }
}

TEST_F(ResTest, PathSyntax) {
    struct Case {
        const char* path;
        const char* resource;  // name of the node found, or "(null)"
        const char* printed;
    } cases[] = {
        {"UI>Terminal", "Terminal", ""},
        {"UI", "UI", ""},
        {"!UI>Serial", "Serial", ""},
        {"<UI>Serial", "Serial", ""},         // at the root, < changes nothing
        {"UI><UI>Keyboard", "Keyboard", ""},  // < goes from UI back to the root
        {"UI>Terminal!UI>Keyboard", "Keyboard", ""},
        {"UI>Terminal<Serial", "(null)", ""},  // Terminal dropped, < from UI to the root
        {"UI>Terminal>", "(null)", ""},
        {"UI>>Terminal", "(null)", ""},
        {"", "(null)", ""},
        {"UI<", "(null)", ""},
        {"UI!", "(null)", ""},
        {"ui>terminal", "(null)", ""},
        {"UI>Term", "(null)", ""},
        {"UI>Terminalx", "(null)", ""},
        {" UI>Terminal", "(null)", ""},  // no trimming
        {"{abc}!UI>Terminal", "Terminal", "Token included: \"abc\"\n"},
        {"UI>{x}", "(null)", "Token included: \"x\"\n"},  // last component is "}"
        {"UI>{x", "(null)", ""},
        {"UI>{>!<}", "(null)", "Token included: \">!<\"\n"},  // separators inside do nothing
        {"{}<UI>Serial", "Serial", "Token included: \"\"\n"},
        {"UI>T{x}", "(null)", "Token included: \"{x\"\n"},  // from one past the component's start
        {"{a}{b}!UI", "UI", "Token included: \"a\"\nToken included: \"{b\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        FakePrintf_Output.clear();
        EXPECT_EQ(NameOf(Res_ParsePath(c.path)), c.resource);
        EXPECT_EQ(FakePrintf_Output, c.printed);
    }
}

TEST_F(ResTest, EmptyNamedChildIsNeverFound) {
    // The root's empty name can not be named, nor can a child with an empty name.
    ASSERT_NE(Res_Add(Named("UI"), "", nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(Res_ParsePath("UI>"), nullptr);
    EXPECT_EQ(Res_ParsePath("UI>>Terminal"), nullptr);
}

TEST_F(ResTest, AddRefusesNamesThatDoNotFit) {
    Resource* ui = Named("UI");
    std::string longest(31, 'n'), tooLong(32, 'n');
    Resource* fits = Res_Add(ui, longest.c_str(), nullptr, nullptr, 0);
    ASSERT_NE(fits, nullptr);
    EXPECT_EQ(fits->NameLength, 31);
    EXPECT_EQ(fits->Name[31], '\0');
    EXPECT_EQ(Res_ParsePath(("UI>" + longest).c_str()), fits);
    size_t children = ui->Child->size;
    EXPECT_EQ(Res_Add(ui, tooLong.c_str(), nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(Res_Add(ui, std::string(300, 'n').c_str(), nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(ui->Child->size, children);
}

// Numbers move on past a closed one (3 closed, the next opening gets 5) and come round
// again only after a wrap, and never while another descriptor holds them.
TEST_F(ResTest, NumbersMoveOnAndComeRoundAfterAWrap) {
    Resource* kb = Named("UI>Keyboard");
    EXPECT_EQ(Res_AddDesc(kb, 7), 3u);
    EXPECT_EQ(Res_AddDesc(kb, 7), 4u);
    EXPECT_EQ(Res_RemoveDesc(3, 8), -1);  // not the owner's
    EXPECT_EQ(Res_RemoveDesc(3, 7), 0);
    EXPECT_EQ(Res_RemoveDesc(3, 7), -1);
    EXPECT_EQ(Res_GetDescFromRD(3), nullptr);
    EXPECT_EQ(Res_AddDesc(kb, 7), 5u);
    EXPECT_EQ(Res_RemoveDesc(0, 7), -1);               // pre-opened, owner 0
    EXPECT_EQ(Res_RemoveDesc(0x100000004ull, 7), -1);  // compared as 64 bits
    EXPECT_NE(Res_GetDescFromRD(4), nullptr);

    // Open-close pairs run the numbers round: 3 is next after the top, then 6 (4 and 5
    // are held).
    uint64_t live = Mem_SmallLiveObjects();
    for (ResDesc expect = 6; expect < RES_MAX_DESCS; expect++) {
        ASSERT_EQ(Res_AddDesc(kb, 7), expect);
        ASSERT_EQ(Res_RemoveDesc(expect, 7), 0);
    }
    // The numbers' table keeps no leaf that holds nothing: memory is back where it was.
    EXPECT_EQ(Mem_SmallLiveObjects(), live);
    EXPECT_EQ(Res_AddDesc(kb, 7), 3u);
    EXPECT_EQ(Res_AddDesc(kb, 7), 6u);
    EXPECT_EQ(Res_GetDescFromRD(4)->Proc, 7u);
    EXPECT_EQ(Res_DescsHeldBy(7), 4u);
}

// Several processes open and close at random against a model: a number is never held
// twice, every open one is found with its owner, and the counts agree.
TEST_F(ResTest, NoNumberIsEverHeldTwice) {
    Resource* kb = Named("UI>Keyboard");
    std::map<ResDesc, PID> held = {{0, 0}, {1, 0}, {2, 0}};
    std::mt19937 rng(5);
    for (int step = 0; step < 200000; step++) {
        PID proc = 1 + rng() % 5;
        if (rng() % 2) {
            ResDesc d = Res_AddDesc(kb, proc);
            ASSERT_NE(d, RES_NO_DESC);
            ASSERT_TRUE(held.emplace(d, proc).second) << "number " << d << " held twice";
        } else if (held.size() > 3) {
            auto it = held.upper_bound(rng() % RES_MAX_DESCS);
            if (it == held.end()) it = held.begin();
            if (it->second == 0) continue;
            ASSERT_EQ(Res_RemoveDesc(it->first, it->second + 1), -1);
            ASSERT_EQ(Res_RemoveDesc(it->first, it->second), 0);
            held.erase(it);
        }
    }
    ASSERT_EQ(OpenDescs->size, held.size());
    std::map<PID, uint32_t> counts;
    for (auto& [d, proc] : held) {
        Descriptor* desc = Res_GetDescFromRD(d);
        ASSERT_NE(desc, nullptr);
        ASSERT_EQ(desc->Proc, proc);
        ASSERT_EQ(desc->Desc, d);
        ASSERT_EQ(OpenDescs->elements[desc->Slot], desc);
        counts[proc]++;
    }
    for (auto& [proc, n] : counts) EXPECT_EQ(Res_DescsHeldBy(proc), n) << proc;
}

// Ending a process closes its descriptors and frees their numbers; the others stay (the
// list keeps no order: a removal moves the last descriptor into the gap).
TEST_F(ResTest, RemovingAProcessKeepsOthers) {
    Resource* kb = Named("UI>Keyboard");
    Resource* term = Named("UI>Terminal");
    Res_AddDesc(kb, 5);    // 3
    Res_AddDesc(term, 6);  // 4
    Res_AddDesc(kb, 5);    // 5
    Res_AddDesc(term, 6);  // 6
    Res_RemoveAllDescsFromPID(5);
    std::set<std::pair<ResDesc, PID>> left;
    for (size_t i = 0; i < OpenDescs->size; i++) {
        Descriptor* d = static_cast<Descriptor*>(OpenDescs->elements[i]);
        EXPECT_EQ(d->Slot, i);
        left.insert({d->Desc, d->Proc});
    }
    std::set<std::pair<ResDesc, PID>> expected = {{0, 0}, {1, 0}, {2, 0}, {4, 6}, {6, 6}};
    EXPECT_EQ(left, expected);
    EXPECT_EQ(Res_GetDescFromRD(3), nullptr);
    EXPECT_EQ(Res_GetDescFromRD(5), nullptr);
    EXPECT_EQ(Res_DescsHeldBy(5), 0u);
    EXPECT_EQ(Res_DescsHeldBy(6), 2u);
    EXPECT_EQ(Res_AddDesc(kb, 5), 7u);
    Res_RemoveAllDescsFromPID(42);  // holds nothing
    EXPECT_EQ(OpenDescs->size, 6u);
}

// 10^4 descriptors in one process: all found, all closed, memory back where it was. At
// the per-process limit the process is refused and others are not.
TEST_F(ResTest, TenThousandDescriptorsAndTheLimit) {
    Resource* kb = Named("UI>Keyboard");
    uint64_t objects = Mem_SmallLiveObjects();
    std::vector<ResDesc> mine;
    for (int i = 0; i < 10000; i++) mine.push_back(Res_AddDesc(kb, 9));
    for (size_t i = 0; i < mine.size(); i++) {
        ASSERT_EQ(mine[i], 3 + i);
        ASSERT_EQ(Res_GetDescFromRD(mine[i])->Proc, 9u);
    }
    for (ResDesc d : mine) ASSERT_EQ(Res_RemoveDesc(d, 9), 0);
    EXPECT_EQ(OpenDescs->size, 3u);
    EXPECT_LE(Mem_SmallLiveObjects(), objects + RES_MAX_DESCS / 512);  // number-table leaves stay

    while (Res_DescsHeldBy(9) < RES_MAX_DESCS_PER_PROC) ASSERT_NE(Res_AddDesc(kb, 9), RES_NO_DESC);
    size_t open = OpenDescs->size;
    EXPECT_EQ(Res_AddDesc(kb, 9), RES_NO_DESC);
    EXPECT_EQ(OpenDescs->size, open);
    ResDesc other = Res_AddDesc(kb, 10);
    EXPECT_NE(other, RES_NO_DESC);
    ResDesc some = static_cast<Descriptor*>(OpenDescs->elements[5])->Desc;
    ASSERT_EQ(Res_RemoveDesc(some, 9), 0);
    EXPECT_NE(Res_AddDesc(kb, 9), RES_NO_DESC);
    Res_RemoveAllDescsFromPID(9);
    EXPECT_EQ(Res_DescsHeldBy(9), 0u);
    EXPECT_EQ(OpenDescs->size, 4u);
    EXPECT_EQ(Res_GetDescFromRD(other)->Proc, 10u);
}

TEST_F(ResTest, ExhaustedNumbersOpenNothing) {
    Resource* kb = Named("UI>Keyboard");
    std::set<ResDesc> seen = {0, 1, 2};
    for (size_t i = 3; i < RES_MAX_DESCS; i++) {
        ResDesc d = Res_AddDesc(kb, 1 + i % 5);  // within each owner's limit
        ASSERT_TRUE(seen.insert(d).second) << d;
    }
    EXPECT_EQ(*seen.rbegin(), RES_MAX_DESCS - 1);
    size_t open = OpenDescs->size;
    EXPECT_EQ(Res_GetNewDesc(), RES_NO_DESC);
    EXPECT_EQ(Res_AddDesc(kb, 9), RES_NO_DESC);
    EXPECT_EQ(Res_AddDesc(kb, 9), RES_NO_DESC);
    EXPECT_EQ(OpenDescs->size, open);
    EXPECT_EQ(Res_DescsHeldBy(9), 0u);
    EXPECT_EQ(Res_GetDescFromRD(RES_NO_DESC), nullptr);
    // One closed: its number is the one handed out next.
    ASSERT_EQ(Res_RemoveDesc(40000, 1 + 40000 % 5), 0);
    EXPECT_EQ(Res_AddDesc(kb, 9), 40000u);
}

}  // namespace
