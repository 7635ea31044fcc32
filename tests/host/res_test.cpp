// The resource manager: the start-up tree, the path syntax, and descriptor numbering.
#include <gtest/gtest.h>
#include <string.h>
#include <set>
#include <string>
#include "console.h"
#include "fakes/scall_env.h"
#include "fakes/sched_env.h"
#include "res/manager.h"
#include "serial.h"
#include "tables.h"

namespace {

class ResTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeSched_Reset();
        FakeScall_Reset();
        Res_InitManager();
        FakeSched_Printed.clear();
    }
    void TearDown() override {
        FakeSched_Reset();
        FakeScall_Reset();
    }
    static Resource* Named(const char* path) {
        Resource* r = Res_ParsePath(path);
        return r;
    }
    static std::string NameOf(Resource* r) { return r == nullptr ? "(null)" : std::string(r->Name, r->NameLength); }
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
        {"<UI>Serial", "Serial", ""},          // at the root, < changes nothing
        {"UI><UI>Keyboard", "Keyboard", ""},   // < goes from UI back to the root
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
        FakeSched_Printed.clear();
        EXPECT_EQ(NameOf(Res_ParsePath(c.path)), c.resource);
        EXPECT_EQ(FakeSched_Printed, c.printed);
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

TEST_F(ResTest, NumbersGrowAndAreNeverReused) {
    Resource* kb = Named("UI>Keyboard");
    EXPECT_EQ(Res_AddDesc(kb, 7), 3u);
    EXPECT_EQ(Res_AddDesc(kb, 7), 4u);
    EXPECT_EQ(Res_RemoveDesc(3, 8), -1);  // not the owner's
    EXPECT_EQ(Res_RemoveDesc(3, 7), 0);
    EXPECT_EQ(Res_RemoveDesc(3, 7), -1);
    EXPECT_EQ(Res_GetDescFromRD(3), nullptr);
    EXPECT_EQ(Res_AddDesc(kb, 7), 5u);
    EXPECT_EQ(Res_RemoveDesc(0, 7), -1);  // pre-opened, owner 0
    EXPECT_EQ(Res_RemoveDesc(0x100000004ull, 7), -1);  // compared as 64 bits
    EXPECT_NE(Res_GetDescFromRD(4), nullptr);
}

TEST_F(ResTest, RemovingAProcessKeepsOthersInOrder) {
    Resource* kb = Named("UI>Keyboard");
    Resource* term = Named("UI>Terminal");
    Res_AddDesc(kb, 5);    // 3
    Res_AddDesc(term, 6);  // 4
    Res_AddDesc(kb, 5);    // 5
    Res_AddDesc(term, 6);  // 6
    Res_RemoveAllDescsFromPID(5);
    std::vector<std::pair<ResDesc, PID>> left;
    for (size_t i = 0; i < OpenDescs->size; i++) {
        Descriptor* d = static_cast<Descriptor*>(OpenDescs->elements[i]);
        left.push_back({d->Desc, d->Proc});
    }
    std::vector<std::pair<ResDesc, PID>> expected = {{0, 0}, {1, 0}, {2, 0}, {4, 6}, {6, 6}};
    EXPECT_EQ(left, expected);
    EXPECT_EQ(Res_AddDesc(kb, 5), 7u);
}

TEST_F(ResTest, ExhaustedNumbersOpenNothing) {
    Resource* kb = Named("UI>Keyboard");
    std::set<ResDesc> seen = {0, 1, 2};
    for (int i = 3; i < 8192; i++) {
        ResDesc d = Res_AddDesc(kb, 9);
        ASSERT_TRUE(seen.insert(d).second) << d;
        // Keep the table from filling first, so the numbers run out.
        if (i % 2) {
            ASSERT_EQ(Res_RemoveDesc(d, 9), 0);
        }
    }
    EXPECT_EQ(*seen.rbegin(), 8191u);
    size_t open = OpenDescs->size;
    EXPECT_EQ(Res_GetNewDesc(), RES_NO_DESC);
    EXPECT_EQ(Res_AddDesc(kb, 9), RES_NO_DESC);
    EXPECT_EQ(Res_AddDesc(kb, 9), RES_NO_DESC);
    EXPECT_EQ(OpenDescs->size, open);
    EXPECT_EQ(Res_GetDescFromRD(RES_NO_DESC), nullptr);
}

}  // namespace
