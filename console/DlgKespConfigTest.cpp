// The configuration page and the refused-MAC list: every field saved and loaded back, the
// validation messages, the adapters' pool proposals, the stored addresses kept, the boot
// file's two parts, the browsers, the database failures; adding and removing MACs.
#include "console/DlgKespConfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "console/ConsoleTesting.h"
#include "console/ResourceIds.h"

namespace consoletest {
namespace {

// The table tests both sides of each limit: 2147483647 passes and 2147483648 fails, while
// 10000000000 fails by its eleven digits alone. "0100", "-5" and " 5" fail on their first
// character.
TEST(ConfigRules, NumbersAreDigitsWithoutLeadingZeroUpTo2147483647) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {{"1", true},         {"64262", true},       {"2147483647", true}, {"2147483648", false},
                 {"9999999999", false}, {"10000000000", false}, {"0", false},       {"0100", false},
                 {"12a", false},      {"", false},           {"-5", false},        {" 5", false}};
    for (const Case& c : cases) EXPECT_EQ(IsPositiveNumber(c.text), c.valid) << c.text;
}

// "001A:2B:3C:4D:5E:" has 17 characters, all of them allowed, and fails only because its colons
// stand in the wrong places. The texts of 16 and 18 characters test the length on both sides.
TEST(ConfigRules, AMacTextIsSeventeenHexDigitsAndColons) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {{"00:1a:2B:3c:4D:5e", true},  {"FF:FF:FF:FF:FF:FF", true}, {"00-1A-2B-3C-4D-5E", false},
                 {"00:1A:2B:3C:4D:5", false},  {"00:1A:2B:3C:4D:5E0", false}, {"0g:1A:2B:3C:4D:5E", false},
                 {"001A:2B:3C:4D:5E:", false}, {"0123456789abcdef", false}, {"", false}};
    for (const Case& c : cases) EXPECT_EQ(IsMacText(c.text), c.valid) << c.text;
}

TEST(ConfigRules, AnAdapterProposesAPoolOnTheNextNetwork) {
    struct Case {
        const char* adapter;
        const char* start;  // null: no proposal
    } cases[] = {{"192.168.10.2", "192.168.11.1"}, {"10.0.254.7", "10.0.1.1"}, {"10.0.253.7", "10.0.254.1"},
                 {"172.16.0.9", "172.16.1.1"},     {"0.0.0.0", nullptr},      {"adapter", nullptr},
                 {"1.2.3", nullptr},               {"1.2.300.4", nullptr},    {"1.2.3.4x", nullptr}};
    for (const Case& c : cases) {
        std::string start;
        EXPECT_EQ(ProposePoolStart(c.adapter, &start), c.start != nullptr) << c.adapter;
        // Without a proposal the function leaves the text alone, so there is nothing to compare.
        if (c.start) {
            EXPECT_EQ(start, c.start) << c.adapter;
        }
    }
}

// A Linux path does not come back letter for letter: "/srv/tftp/pxelinux.0" is shown with a
// backslash before the file, as the join adds no other separator. "C:\" splits into "C:" and an
// empty file, and still joins back to "C:\".
TEST(ConfigRules, TheBootFileSplitsAtItsLastSeparatorAndJoinsWithABackslash) {
    struct Case {
        const char* path;
        const char* root;
        const char* file;
        const char* shown;
    } cases[] = {{"d:\\winpe\\pxeboot.n12", "d:\\winpe", "pxeboot.n12", "d:\\winpe\\pxeboot.n12"},
                 {"/srv/tftp/pxelinux.0", "/srv/tftp", "pxelinux.0", "/srv/tftp\\pxelinux.0"},
                 {"/srv/tftp\\boot/x.0", "/srv/tftp\\boot", "x.0", "/srv/tftp\\boot\\x.0"},
                 {"pxelinux.0", "", "pxelinux.0", "pxelinux.0"},
                 {"C:\\", "C:", "", "C:\\"},
                 {"", "", "", ""}};
    for (const Case& c : cases) {
        std::string root, file;
        SplitBootFile(c.path, &root, &file);
        EXPECT_EQ(root, c.root) << c.path;
        EXPECT_EQ(file, c.file) << c.path;
        EXPECT_EQ(JoinBootFile(root, file), c.shown) << c.path;
    }
    // A folder that ends in a separator of its own gets no backslash added.
    EXPECT_EQ(JoinBootFile("/srv/tftp/", "pxelinux.0"), "/srv/tftp/pxelinux.0");
}

// The rows of the settings tables, name to value.
std::map<std::string, std::string> ConfigRows(const char* table) {
    std::map<std::string, std::string> rows;
    Q5580::Data::CAdoRecordSet rs;
    int n = g_AdoConn.Execute(std::string("select config_name, config_value from ") + table, rs);
    // The record set is positioned only when there are rows; a count of zero or less gives an
    // empty map.
    if (n > 0) rs.MoveFirst();
    for (int i = 0; i < n; ++i, rs.MoveNext()) rows[rs.readStr("config_name")] = rs.readStr("config_value");
    return rows;
}
// Reads the single rule group 0 and expects its row to exist, as the count is not looked at.
std::pair<int, int> Speeds() {
    Q5580::Data::CAdoRecordSet rs;
    g_AdoConn.Execute("select send_speed, write_speed from kesp_rule_group where group_id=0", rs);
    rs.MoveFirst();
    return {rs.readInt("send_speed"), rs.readInt("write_speed")};
}

class ConfigPageTest : public ConsoleTest {
protected:
    void SetUp() override {
        // The base fixture is set up first, as dir_, used just below, comes from it. The boot file
        // and the images folder really exist on disk because the page checks the paths it saves.
        // The page is not opened here, so that a test can change the stored rows beforehand.
        ConsoleTest::SetUp();
        boot = dir_ / "boot";
        images = dir_ / "images";
        mkdir(boot.c_str(), 0755);
        mkdir(images.c_str(), 0755);
        platform::WriteWholeFile(boot + "/pxelinux.0", "boot");
        ASSERT_TRUE(host.Create(900));
    }
    void TearDown() override {
        // The page goes while its parent window still exists, and the base fixture is torn down
        // last.
        page.reset();
        host.DestroyWindow();
        ConsoleTest::TearDown();
    }
    // May be called again within a test: the old window is destroyed and a new page loads the
    // database afresh through OnInitDialog. The settings object stays the same, so a test that
    // must rule out values left in memory needs its own.
    void Open() {
        if (page) page->DestroyWindow();
        page = std::make_unique<CDlgKespConfig>(common, &host);
        ASSERT_TRUE(page->Create(IDD_KESP_CONFIG, &host));
        host.ShowWindow(SW_SHOW);
        page->ShowWindow(SW_SHOW);
        Pump(150);
    }
    static std::string Selected(const CComboBox& c) {
        CString t;
        if (c.GetCurSel() >= 0) c.GetLBText(c.GetCurSel(), t);
        return t.GetString();
    }
    // A text that is not in the box clears the selection, because the failed search gives -1.
    // SetCurSel sends no change notification either, so the pool fields are not proposed anew.
    static void Select(CComboBox& c, const std::string& text) { c.SetCurSel(c.FindStringExact(-1, text.c_str())); }
    static std::string Of(const CWnd& w) { return Text(w.m_hWnd); }
    // Save, expecting a box of caption with text.
    void Save(const std::string& caption, const std::string& text) {
        std::string seen;
        // The answer has to be arranged before OnSave, whose message box blocks until somebody
        // closes it.
        AnswerBox(caption, IDOK, &seen);
        page->OnSave();
        EXPECT_EQ(seen, text);
    }

    // Declared before the page, which keeps a reference to it: members are destroyed in reverse
    // order, so the settings outlive the page.
    COmraCommon common;
    CDialog host{900};
    std::unique_ptr<CDlgKespConfig> page;
    std::string boot, images;
};

const platform::DialogTemplate kDialogs[] = {
    {900, WS_POPUP | WS_CAPTION | DS_SETFONT, 0, 0, 0, 540, 320, "host", "MS Shell Dlg", 8, {}},
};
const platform::ResourceTable kTable{kDialogs, {}, nullptr};
// A static object, so that template 900 is registered before a test creates the host window from
// it.
platform::ResourceRegistration registration(&kTable);

TEST_F(ConfigPageTest, EveryFieldIsSavedAndANewPageLoadsItBack) {
    CONSOLE_NEEDS_HOSTS();
    const std::string adapter = platform::Hosts::Address(1);
    Open();
    Select(page->m_adapter, adapter);
    // Confirms that the adapter is really in the box, since Select would otherwise leave it with
    // no selection and the save would fall back to the stored address.
    ASSERT_EQ(Selected(page->m_adapter), adapter);
    Select(page->m_sendAddress, adapter);
    page->m_poolStart.SetWindowText("10.213.0.100");
    page->m_poolMask.SetWindowText("255.255.255.0");
    // The blanks test the trimming: the stored value is expected to be "50".
    page->m_poolSize.SetWindowText(" 50 ");
    page->m_bootFile.SetWindowText((boot + "/pxelinux.0").c_str());
    page->m_imageFolder.SetWindowText(images.c_str());
    page->m_sendSpeed.SetWindowText("25");
    page->m_writeSpeed.SetWindowText("40");
    Shot("filled");
    Save("成功", "修改配置成功!");

    std::map<std::string, std::string> pxe = ConfigRows("kesp_pxe_config");
    EXPECT_EQ(pxe["dhcp_enable"], "1");
    // The page itself sets only dhcp_interface, yet the gateway and DNS rows are expected to
    // follow the chosen adapter.
    for (const char* key : {"dhcp_interface", "gate_ip", "dns_ip"}) EXPECT_EQ(pxe[key], adapter) << key;
    EXPECT_EQ(pxe["ip_start"], "10.213.0.100");
    EXPECT_EQ(pxe["sub_mask"], "255.255.255.0");
    EXPECT_EQ(pxe["pool_size"], "50");
    EXPECT_EQ(pxe["root_dir"], boot);
    EXPECT_EQ(pxe["boot_file"], "pxelinux.0");
    std::map<std::string, std::string> server = ConfigRows("kesp_server_config");
    EXPECT_EQ(server["download_root_dir"], images);
    EXPECT_EQ(server["multicast_bind_ip"], adapter);
    EXPECT_EQ(Speeds(), std::make_pair(25, 40));

    // A settings object of its own holds nothing from the page that saved, so the texts shown
    // below can only come from the database.
    COmraCommon fresh;
    CDlgKespConfig again(fresh, &host);
    ASSERT_TRUE(again.Create(IDD_KESP_CONFIG, &host));
    EXPECT_EQ(Selected(again.m_adapter), adapter);
    EXPECT_EQ(Selected(again.m_sendAddress), adapter);
    EXPECT_EQ(Of(again.m_poolStart), "10.213.0.100");
    EXPECT_EQ(Of(again.m_poolMask), "255.255.255.0");
    EXPECT_EQ(Of(again.m_poolSize), "50");
    // Saved with a slash before the file name and shown with a backslash, since the two parts are
    // joined anew.
    EXPECT_EQ(Of(again.m_bootFile), boot + "\\pxelinux.0");
    EXPECT_EQ(Of(again.m_imageFolder), images);
    EXPECT_EQ(Of(again.m_sendSpeed), "25");
    EXPECT_EQ(Of(again.m_writeSpeed), "40");
    EXPECT_EQ(fresh.m_pxeConfig.root_dir, boot);
    EXPECT_EQ(fresh.m_serverSettings.rule_group.send_speed, 25);
    again.DestroyWindow();
}

TEST_F(ConfigPageTest, EmptyNumbersAndBootFileSaveAsZerosAndEmptyTexts) {
    Open();
    // Empty texts skip the number and path checks, so the save goes through.
    for (CEdit* e : {&page->m_poolSize, &page->m_sendSpeed, &page->m_writeSpeed, &page->m_bootFile, &page->m_imageFolder})
        e->SetWindowText("");
    Save("成功", "修改配置成功!");
    std::map<std::string, std::string> pxe = ConfigRows("kesp_pxe_config");
    EXPECT_EQ(pxe["pool_size"], "");
    EXPECT_EQ(pxe["root_dir"], "");
    EXPECT_EQ(pxe["boot_file"], "");
    // The speeds pass through atoi, which makes 0 of an empty text; the pool size above is kept as
    // text and stays empty.
    EXPECT_EQ(Speeds(), std::make_pair(0, 0));
}

TEST_F(ConfigPageTest, ABadFieldShowsItsMessageSelectsItAndSavesNothingOfItsPart) {
    struct Case {
        // A pointer to member lets one table address different fields of a page that is created
        // anew for each case.
        CEdit CDlgKespConfig::*field;
        const char* text;
        const char* message;
        bool pxeSaved;  // the PXE part went in before the server part failed
    } cases[] = {
        {&CDlgKespConfig::m_poolSize, "0", "请输入数字!", false},
        {&CDlgKespConfig::m_poolSize, "0100", "请输入数字!", false},
        {&CDlgKespConfig::m_poolSize, "12a", "请输入数字!", false},
        {&CDlgKespConfig::m_poolSize, "2147483648", "请输入数字!", false},
        {&CDlgKespConfig::m_bootFile, "/no/such/pxelinux.0", "文件不存在,请选择PXE的启动文件路径!", false},
        {&CDlgKespConfig::m_imageFolder, "/no/such/folder", "目录不存在,请选择镜像文件存放目录!", true},
        {&CDlgKespConfig::m_sendSpeed, "1x", "请输入数字!", true},
        {&CDlgKespConfig::m_writeSpeed, "007", "请输入数字!", true},
    };
    for (const Case& c : cases) {
        // 77 marks a row the page has not written, as the page is going to offer 60. The expected
        // count of 1 proves that the row is there to be updated.
        ASSERT_EQ(g_AdoConn.ExecuteNonQuery("update kesp_pxe_config set config_value='77' where config_name='pool_size'"), 1);
        Open();
        // These three fields are given acceptable values first, so that the text set from the
        // table is the one refused. In the pool size cases it replaces the 60.
        page->m_poolSize.SetWindowText("60");
        page->m_bootFile.SetWindowText("");
        page->m_imageFolder.SetWindowText(images.c_str());
        CEdit& field = (*page).*(c.field);
        field.SetWindowText(c.text);
        // Refuse passes no caption, and the box is then expected under the application's name.
        Save(AppName(), c.message);
        EXPECT_EQ(GetFocus(), field.m_hWnd) << c.text;
        // Starting from -1 makes the test fail if GetSel does not write to them.
        int start = -1, end = -1;
        field.GetSel(start, end);
        EXPECT_EQ(start, 0) << c.text;
        EXPECT_EQ(end, static_cast<int>(std::strlen(c.text))) << c.text;
        // A refusal in the PXE part leaves the 77. One in the server part comes after the PXE rows
        // were written, so 60 is there.
        EXPECT_EQ(ConfigRows("kesp_pxe_config")["pool_size"], c.pxeSaved ? "60" : "77") << c.text;
        // The folder the row held at the start: the server part checks all its fields before
        // storing any, so a bad speed keeps the good folder out as well.
        EXPECT_EQ(ConfigRows("kesp_server_config")["download_root_dir"], "e:\\download") << c.text;
    }
}

TEST_F(ConfigPageTest, AdaptersProposeAPoolAndAnyAddressProposesNone) {
    CONSOLE_NEEDS_HOSTS();
    // Two adapters of the namespace's own (bridges: this kernel has no dummy devices).
    ASSERT_EQ(platform::Run("ip link add cadp1 type bridge && ip addr add 192.168.10.2/24 dev cadp1 && "
                            "ip link set cadp1 up && ip link add cadp2 type bridge && "
                            "ip addr add 10.0.254.7/16 dev cadp2 && ip link set cadp2 up"),
              0);
    Open();
    // The page read the adapters while it was being opened and its box keeps the entries. Removing
    // the bridges right away leaves none behind if a later assertion ends the test.
    platform::Run("ip link del cadp1; ip link del cadp2");
    struct Case {
        const char* adapter;
        const char* start;
    } cases[] = {{"192.168.10.2", "192.168.11.1"}, {"10.0.254.7", "10.0.1.1"}};
    for (const Case& c : cases) {
        int at = page->m_adapter.FindStringExact(-1, c.adapter);
        ASSERT_GE(at, 0) << c.adapter;
        page->m_adapter.SetCurSel(at);
        // SetCurSel does not notify the parent, so the message that a user's choice would cause is
        // sent by hand. This takes the call through the page's message map.
        page->SendMessage(WM_COMMAND, MAKEWPARAM(IDC_ADAPTER, CBN_SELCHANGE), reinterpret_cast<LPARAM>(page->m_adapter.m_hWnd));
        EXPECT_EQ(Of(page->m_poolStart), c.start);
        EXPECT_EQ(Of(page->m_poolSize), "64262");
        EXPECT_EQ(Of(page->m_poolMask), "255.255.0.0");
    }
    Shot("proposed");
    // A start that no proposal above gives, so an unwanted change would show.
    page->m_poolStart.SetWindowText("10.213.0.100");
    Select(page->m_adapter, "0.0.0.0");
    page->OnAdapterChange();
    EXPECT_EQ(Of(page->m_poolStart), "10.213.0.100") << "0.0.0.0 names no network";
}

TEST_F(ConfigPageTest, StoredAddressesMissingFromTheAdaptersAreOfferedSelectedAndSavedUnchanged) {
    // The new database's rows: the adapter "0.0.0.0", the sending address "192.168.1.1",
    // held by no adapter here.
    Open();
    EXPECT_EQ(Selected(page->m_adapter), "0.0.0.0");
    EXPECT_EQ(Selected(page->m_sendAddress), "192.168.1.1");
    EXPECT_GE(page->m_sendAddress.FindStringExact(-1, "0.0.0.0"), 0);
    // Both paths are emptied so that the checks for existing files cannot stop this save.
    page->m_bootFile.SetWindowText("");
    page->m_imageFolder.SetWindowText("");
    Save("成功", "修改配置成功!");
    EXPECT_EQ(ConfigRows("kesp_pxe_config")["dhcp_interface"], "0.0.0.0");
    EXPECT_EQ(ConfigRows("kesp_server_config")["multicast_bind_ip"], "192.168.1.1");
    // "0.0.0.0" chosen for sending is kept too.
    Select(page->m_sendAddress, "0.0.0.0");
    Save("成功", "修改配置成功!");
    EXPECT_EQ(ConfigRows("kesp_server_config")["multicast_bind_ip"], "0.0.0.0");
    Open();
    EXPECT_EQ(Selected(page->m_sendAddress), "0.0.0.0");
}

TEST_F(ConfigPageTest, ABootFileWithoutFolderIsShownAndKept) {
    struct Case {
        const char* root;
        const char* file;
        const char* shown;
    } cases[] = {{"", "pxelinux.0", "pxelinux.0"}, {"d:\\winpe", "pxeboot.n12", "d:\\winpe\\pxeboot.n12"}};
    for (const Case& c : cases) {
        PxeConfig config;
        // Loaded first so that the save below changes only the folder and the file and writes the
        // other settings back as they were.
        LoadPxeConfig(g_AdoConn, config);
        config.root_dir = c.root;
        config.boot_file = c.file;
        SavePxeConfig(config, g_AdoConn);
        Open();
        EXPECT_EQ(Of(page->m_bootFile), c.shown);
    }
    // A name without a folder, relative to the current folder, is saved whole.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // PathFileExistsA looks a bare name up in the current folder, so the process moves to the boot
    // folder just for the save and returns before the rows are checked.
    ASSERT_EQ(chdir(boot.c_str()), 0);
    page->m_bootFile.SetWindowText("pxelinux.0");
    page->m_imageFolder.SetWindowText("");
    Save("成功", "修改配置成功!");
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(ConfigRows("kesp_pxe_config")["root_dir"], "");
    EXPECT_EQ(ConfigRows("kesp_pxe_config")["boot_file"], "pxelinux.0");
}

TEST_F(ConfigPageTest, TheBrowsersFillTheFolderAndTheBootFile) {
    Open();
    // OnBrowseBootFile blocks in its modal dialog, so the steps that fill and close that dialog
    // are handed over before it is called.
    During([&] {
        HWND open = WaitForDialog("Open");
        ASSERT_NE(open, nullptr);
        SetWindowTextA(GetDlgItem(open, 100), (boot + "/pxelinux.0").c_str());
        Click(GetDlgItem(open, IDOK));
    });
    page->OnBrowseBootFile();
    EXPECT_EQ(Of(page->m_bootFile), boot + "/pxelinux.0");
    // The dialog's Linux path splits at its last '/'.
    page->m_imageFolder.SetWindowText("");
    Save("成功", "修改配置成功!");
    EXPECT_EQ(ConfigRows("kesp_pxe_config")["root_dir"], boot);
    EXPECT_EQ(ConfigRows("kesp_pxe_config")["boot_file"], "pxelinux.0");

    // Cancelling must leave the path of the first round in the field.
    During([] {
        HWND open = WaitForDialog("Open");
        ASSERT_NE(open, nullptr);
        Click(GetDlgItem(open, IDCANCEL));
    });
    page->OnBrowseBootFile();
    EXPECT_EQ(Of(page->m_bootFile), boot + "/pxelinux.0") << "cancelled: unchanged";

    // The cases depend on their order. "/" is a single character and OnBrowseFolder takes only
    // paths longer than two, so the field keeps the images folder that the first case put there.
    struct Case {
        std::string chosen;
        std::string shown;
    } cases[] = {{images, images}, {"/", images}};
    for (const Case& c : cases) {
        During([&] {
            HWND browser = WaitForDialog("Browse For Folder");
            ASSERT_NE(browser, nullptr);
            EXPECT_EQ(Text(GetDlgItem(browser, 102)), "选择镜像文件所在的目录");
            SetWindowTextA(GetDlgItem(browser, 100), c.chosen.c_str());
            Click(GetDlgItem(browser, IDOK));
        });
        page->OnBrowseFolder();
        EXPECT_EQ(Of(page->m_imageFolder), c.shown) << c.chosen;
    }
}

TEST_F(ConfigPageTest, ADatabaseFailureShowsItsMessageAndThePageGoesOn) {
    platform::HostProcess holder;
    ASSERT_TRUE(holder.Start(ExclusiveHolder(GetDatabasePath(dir_.path()))));
    // Waiting for this line ensures that the other process has the database locked before the page
    // tries to read it.
    ASSERT_TRUE(holder.WaitForLine("held", 5000));
    // Loading: one box per part, the fields left empty.
    std::vector<std::string> seen;
    AnswerEveryBox(AppName(), &seen, 2500);
    Open();
    // Pumps slightly longer than the 2500 given for answering, so that both boxes are in the
    // vector when it is counted.
    Pump(2600);
    // Two boxes, because the server part and the PXE part each catch their own exception and the
    // second runs after the first has failed.
    ASSERT_EQ(seen.size(), 2u);
    for (const std::string& text : seen) EXPECT_NE(text.find("locked"), std::string::npos) << text;
    EXPECT_EQ(Of(page->m_imageFolder), "");
    // Saving: the box, and no success message.
    page->m_poolSize.SetWindowText("");
    page->m_bootFile.SetWindowText("");
    std::string saved;
    AnswerBox(AppName(), IDOK, &saved);
    page->OnSave();
    EXPECT_NE(saved.find("locked"), std::string::npos) << saved;
    // The failed PXE part ends OnSave, so neither the server part nor the success box is reached.
    EXPECT_EQ(WaitForDialog("成功", 300), nullptr);
    holder.Kill(SIGKILL);
    holder.Wait(5000);
}

// ---- refused MACs ----

class RefuseListTest : public ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        // Created without a modal loop, so that the tests can call the handlers and look at the
        // controls directly.
        ASSERT_TRUE(list.Create(IDD_REFUSE_LIST));
        list.ShowWindow(SW_SHOW);
        Pump(150);
    }
    void TearDown() override {
        list.DestroyWindow();
        ConsoleTest::TearDown();
    }
    // The entries in the order the list box shows them, which lets the tests check the sorting as
    // well.
    std::vector<std::string> Shown() {
        std::vector<std::string> out;
        for (int i = 0; i < list.m_macList.GetCount(); ++i) {
            CString t;
            list.m_macList.GetText(i, t);
            out.push_back(t.GetString());
        }
        return out;
    }
    std::vector<std::string> Stored() {
        ServerSettings s;
        LoadRefusedMacs(g_AdoConn, s);
        // Sorted here so that the comparisons do not depend on the order in which the rows are
        // read.
        std::sort(s.refused_macs.begin(), s.refused_macs.end());
        return s.refused_macs;
    }

    COmraCommon common;
    // Declared after the settings it refers to, and so destroyed before them.
    CDlgRefuseList list{common};
};

TEST_F(RefuseListTest, AddingTakesValidNewMacsAsTypedAndRefusesTheRest) {
    EXPECT_EQ(Shown(), std::vector<std::string>{"00:00:00:00:00:00"});
    // The cases build on each other: the second repeats the first in capitals and is refused, as
    // the list box ignores case. That message comes from a box with neither owner nor caption,
    // which Windows titles "Error", while the format message is shown by the dialog under the
    // application's name.
    struct Case {
        const char* typed;
        const char* caption;  // null: added
        const char* message;
    } cases[] = {
        {"00:1a:2B:3c:4D:5e", nullptr, nullptr},
        {"00:1A:2B:3C:4D:5E", "Error", "添加的MAC地址已存在!"},
        {"  02:00:0a:d5:00:07 ", nullptr, nullptr},
        {"00-1A-2B-3C-4D-5E", "app", "MAC地址格式错误,请重新输入!!!"},
        {"0123456789abcdef", "app", "MAC地址格式错误,请重新输入!!!"},
        {"00:00:00:00:00:0g", "app", "MAC地址格式错误,请重新输入!!!"},
        {"it's:no:mac", "app", "MAC地址格式错误,请重新输入!!!"},
    };
    for (const Case& c : cases) {
        list.m_macEdit.SetWindowText(c.typed);
        std::string seen;
        if (c.caption) AnswerBox(std::string(c.caption) == "app" ? AppName() : c.caption, IDOK, &seen);
        list.OnAdd();
        Pump(50);
        if (c.caption) {
            EXPECT_EQ(seen, c.message) << c.typed;
            if (std::string(c.caption) == "app") {
                EXPECT_EQ(GetFocus(), list.m_macEdit.m_hWnd) << c.typed;
                int start = -1, end = -1;
                list.m_macEdit.GetSel(start, end);
                // The selection covers the text as typed, since trimming works on a copy and
                // leaves the field alone.
                EXPECT_EQ(end - start, static_cast<int>(std::strlen(c.typed))) << c.typed;
            }
        }
    }
    // The letters keep their typed case, and the blanks around the third address are gone.
    std::vector<std::string> expected{"00:00:00:00:00:00", "00:1a:2B:3c:4D:5e", "02:00:0a:d5:00:07"};
    EXPECT_EQ(Shown(), expected);
    EXPECT_EQ(Stored(), expected);
    // The entry added last is the one selected.
    EXPECT_EQ(list.m_macList.GetSelCount(), 1);
    // Index 2 is the place of "02:00:0a:d5:00:07", the last address accepted; the refused ones
    // after it did not move the selection.
    EXPECT_GT(list.m_macList.GetSel(2), 0);
    Shot("added");
}

TEST_F(RefuseListTest, RemovingDeletesEverySelectedEntryAndReloads) {
    for (const char* mac : {"00:1a:2B:3c:4D:5e", "AA:BB:CC:DD:EE:FF", "02:00:0a:d5:00:07"}) {
        list.m_macEdit.SetWindowText(mac);
        list.OnAdd();
    }
    // Clears the selection that the last OnAdd left, which would otherwise be deleted too.
    list.m_macList.SetSel(-1, FALSE);
    // The indexes count in sorted order, not in the order of adding: the entry already there comes
    // first and "AA:BB:CC:DD:EE:FF" last.
    list.m_macList.SetSel(0);  // 00:00:00:00:00:00
    list.m_macList.SetSel(3);  // AA:BB:CC:DD:EE:FF
    // A row written in another case is matched too.
    g_AdoConn.ExecuteNonQuery("update kesp_mac_group set mac_addr='aa:bb:cc:dd:ee:ff' where mac_addr='AA:BB:CC:DD:EE:FF'");
    // The list still shows the capitals while the row now holds small letters, so the deletion
    // succeeds only if it ignores case.
    list.OnRemove();
    std::vector<std::string> left{"00:1a:2B:3c:4D:5e", "02:00:0a:d5:00:07"};
    EXPECT_EQ(Stored(), left);
    EXPECT_EQ(Shown(), left);
}

TEST_F(RefuseListTest, ADatabaseFailureShowsItsMessageAndTheListKeepsWhatIsStored) {
    platform::HostProcess holder;
    ASSERT_TRUE(holder.Start(ExclusiveHolder(GetDatabasePath(dir_.path()))));
    ASSERT_TRUE(holder.WaitForLine("held", 5000));
    list.m_macEdit.SetWindowText("00:1a:2B:3c:4D:5e");
    // Gives OnRemove an entry to delete; with nothing selected it would only reload, and one box
    // would appear instead of two.
    list.m_macList.SetSel(0);
    // The insert; the delete and the reload after it.
    struct Case {
        void (CDlgRefuseList::*action)();
        // OnAdd stops at its failed insert. OnRemove shows one box for the delete and a second for
        // the reload that follows it.
        size_t boxes;
    } cases[] = {{&CDlgRefuseList::OnAdd, 1}, {&CDlgRefuseList::OnRemove, 2}};
    for (const Case& c : cases) {
        std::vector<std::string> seen;
        AnswerEveryBox(AppName(), &seen, 2500);
        (list.*c.action)();
        Pump(2600);
        ASSERT_EQ(seen.size(), c.boxes);
        for (const std::string& text : seen) EXPECT_NE(text.find("locked"), std::string::npos) << text;
    }
    // The lock ends with the process that holds it, and Stored below needs to read the database
    // again.
    holder.Kill(SIGKILL);
    holder.Wait(5000);
    // The failed insert added no entry to the list, and the failed reload did not clear it.
    EXPECT_EQ(Shown(), std::vector<std::string>{"00:00:00:00:00:00"});
    EXPECT_EQ(Stored(), std::vector<std::string>{"00:00:00:00:00:00"});
}

TEST_F(ConfigPageTest, TheRefusedMacButtonOpensTheListAndCloseEndsIt) {
    Open();
    // Arranged beforehand, as OnRefusedMacs does not return until the list is closed.
    During([&] {
        HWND dialog = WaitForDialog("拒绝MAC配置");
        ASSERT_NE(dialog, nullptr);
        Pump(100);
        Shot("refused");
        // The dialog is a local object of the handler, so its list can be reached only through the
        // window handle. The one entry is the address that a new database holds.
        EXPECT_EQ(SendDlgItemMessageA(dialog, IDC_MAC_LIST, LB_GETCOUNT, 0, 0), 1);
        Click(GetDlgItem(dialog, IDC_MAC_CLOSE));
    });
    page->OnRefusedMacs();
    // A short wait is enough here: the window must already be gone when the handler has returned.
    EXPECT_EQ(WaitForDialog("拒绝MAC配置", 200), nullptr);
}

}  // namespace
}  // namespace consoletest
