/*
 * Tests StaffImport::read, which turns CSV text with a header row into staff rows and appends each
 * problem as a message prefixed with the 1-based line of the file. The helper below runs read with
 * no photo folder and expects rows and errors never to come back together. The cases cover
 * quoting, GBK input, one message per bad field or duplicate, department codes checked against a
 * known list, and a photo folder whose files are looked up by login.
 */
#include "cli/StaffImport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace {

const char* const kHeader = "login,work_no,name,dept_code,dept_name,branch,star,enabled,password\n";
const char* const kPhoneHeader = "login,work_no,name,phone\n";

// Returns the errors of one read and fails the test if read gave rows as well, so a file with any
// bad row yields nothing to import.
std::vector<std::string> problems(const std::string& text, const std::vector<StaffMember>& existing = {})
{
    std::vector<std::string> errors;
    const auto rows = StaffImport::read(text, "", existing, errors);
    if (!errors.empty()) {
        EXPECT_TRUE(rows.empty()) << "rows came back beside errors";
    }
    return errors;
}

} // namespace

TEST(StaffImport, ReadsRowsWithQuotingAndDefaults)
{
    std::vector<std::string> errors;
    // Quoted fields may hold commas, doubled quotes and newlines. A CRLF line end and a blank line
    // between rows are both accepted.
    const auto rows = StaffImport::read(std::string("\xEF\xBB\xBF") + kHeader +
                                            "zhang,A001,张三,D01,\"对公业务部, 二楼\",B01,5,1,secret\r\n"
                                            "li,A002,\"李\"\"四\"\"\",,,,,0,\n"
                                            "\n"
                                            "wang,A003,王五,,,,3,否,\"pass\nword\"\n",
                                        "", {}, errors);
    ASSERT_TRUE(errors.empty()) << errors.front();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].data.member.deptName, "对公业务部, 二楼");
    EXPECT_EQ(rows[0].password, "secret");
    EXPECT_EQ(rows[0].data.member.star, 5);
    EXPECT_TRUE(rows[0].data.member.enabled);
    // Each doubled quote inside a quoted field becomes a single quote.
    EXPECT_EQ(rows[1].data.member.name, "李\"四\"");
    EXPECT_FALSE(rows[1].data.member.enabled);
    EXPECT_TRUE(rows[1].password.empty());
    EXPECT_EQ(rows[2].line, 5);
    EXPECT_EQ(rows[2].password, "pass\nword");
    // What an existing member's row sets: the columns named, never the login.
    EXPECT_EQ(rows[0].data.fields,
              (std::vector<StaffField>{StaffField::WorkNo, StaffField::Name, StaffField::DeptCode, StaffField::DeptName,
                                       StaffField::Branch, StaffField::Star, StaffField::Enabled}));
    EXPECT_FALSE(rows[2].data.member.enabled);
}

TEST(StaffImport, GbkFileFromWindows)
{
    // "login,work_no,name\nzhang,A001,张三\n" with the name in GBK.
    const std::string gbk = "login,work_no,name\nzhang,A001,\xD5\xC5\xC8\xFD\n";
    std::vector<std::string> errors;
    const auto rows = StaffImport::read(gbk, "", {}, errors);
    ASSERT_TRUE(errors.empty());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].data.member.name, "张三");
    // fields lists only the header's columns after login, so a three-column file marks just WorkNo
    // and Name as set.
    EXPECT_EQ(rows[0].data.fields, (std::vector<StaffField>{StaffField::WorkNo, StaffField::Name}));
}

TEST(StaffImport, EveryBadRowIsReportedWithItsLine)
{
    struct Case
    {
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {",A001,张三,,,,,,\n", "line 2: login is empty"},
        {"zhang,,张三,,,,,,\n", "line 2: work_no is empty"},
        {"zhang,A001,,,,,,,\n", "line 2: name is empty"},
        {"zhang,A001,张三,,,,6,,\n", "line 2: star must be 0 to 5, not \"6\""},
        {"zhang,A001,张三,,,,,maybe,\n", "line 2: enabled must be 1 or 0, not \"maybe\""},
        {"zhang,A001,张三,,,,,,\nzhang,A002,张三,,,,,,\n", "line 3: login zhang already on line 2"},
        {"zhang,A001,张三,,,,,,\nli,A001,李四,,,,,,\n", "line 3: work_no A001 already on line 2"},
        {"zhang,A001,张三,,,,,,,extra\n", "line 2: more fields than the header has"},
        {"zhang,A001,\"张三\n", "line 2: a quoted field is not closed"},
        // The rules of the manager's pages.
        {"zhang,A001,\"张\n三\",,,,,,\n", "line 2: name must not contain control characters"},
        {"zhang zhang,A001,张三,,,,,,\n", "line 2: login must not contain spaces"},
        {"zhang,A001,张三,,,B0000000000000000000000000000000001,,,\n", "line 2: branch is longer than 32 characters"},
    };
    for (const Case& c : cases) {
        const auto errors = problems(kHeader + c.body);
        ASSERT_FALSE(errors.empty()) << c.body;
        EXPECT_EQ(errors.front(), c.expected) << c.body;
    }
    // A work number another login has already.
    StaffMember other;
    other.login = "li";
    other.workNo = "A001";
    EXPECT_EQ(problems(std::string(kHeader) + "zhang,A001,张三,,,,,,\n", {other}).front(),
              "line 2: work_no A001 belongs to li already");
    // kPhoneHeader brings a phone column, whose characters are checked.
    EXPECT_EQ(problems(std::string(kPhoneHeader) + "zhang,A001,张三,138abc\n").front(),
              "line 2: phone may contain only digits, spaces, + and -");
    // A header with no rows is checked too, with one message per fault.
    EXPECT_EQ(problems("login,name,nickname\n").size(), 2u); // unknown column, work_no missing
    // Errors are gathered rather than stopping at the first: empty login, work_no and name, a star
    // of 9 and an enabled of x make five.
    EXPECT_EQ(problems(std::string(kHeader) + ",,,,,,9,x,\n").size(), 5u);
}

TEST(StaffImport, ADepartmentCodeOfAnotherNameIsRefusedWithItsLine)
{
    // Known departments as code and name. D03 has an empty name, so any name the file gives it is
    // accepted.
    const std::vector<NamedCode> departments = {{"D02", "公司业务部"}, {"D03", ""}};
    const auto read = [&](const std::string& body) {
        std::vector<std::string> errors;
        StaffImport::read(std::string(kHeader) + body, "", {}, errors, departments);
        return errors;
    };
    EXPECT_EQ(read("zhang,A001,张三,D02,个人业务部,,,,\n"),
              std::vector<std::string>{"line 2: dept_code D02 is 公司业务部, not 个人业务部"});
    EXPECT_EQ(read("zhang,A001,张三,D01,个人业务部,,,,\nli,A002,李四,D01,公司业务部,,,,\n"),
              std::vector<std::string>{"line 3: dept_code D01 is 个人业务部 on line 2, not 公司业务部"});
    // A code alone, or one whose department has no name yet, is no clash.
    EXPECT_TRUE(read("zhang,A001,张三,D02,,,,,\nli,A002,李四,D03,个人业务部,,,,\n").empty());
}

TEST(StaffImport, PhotosByLoginAreChecked)
{
    // mkdtemp replaces the XXXXXX in place, so folder then holds the created folder's path, which
    // rmdir uses again at the end.
    char folder[] = "/tmp/vantrel-import-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    std::ofstream(dir + "/zhang.jpg") << "not a jpeg";
    std::vector<std::string> errors;
    StaffImport::read(std::string(kHeader) + "zhang,A001,张三,,,,,,\nli,A002,李四,,,,,,\n", dir, {}, errors);
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 checks that the message starts with this text. li has no photo file
    // yet draws no error, so a missing photo is allowed.
    EXPECT_EQ(errors[0].rfind("line 2: " + dir + "/zhang.jpg: not a JPEG photo", 0), 0u) << errors[0];
    std::remove((dir + "/zhang.jpg").c_str());
    rmdir(folder);
}
