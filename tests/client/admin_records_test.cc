// The readers of the administration answers: what a one-character field of a reply reads
// as, since every line they give is printed and put into JSON as UTF-8.
#include "veldclient/admin_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veld::client {
namespace {

TEST(AdminRecords, OneCharacterFieldsReadAsUtf8) {
  const struct {
    char byte;
    const char* reads;
  } cases[] = {{'Y', "Y"}, {' ', ""}, {'\0', ""}, {'\x80', "€"}, {'\xbd', "?"}, {'\xff', "?"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.byte)));
    std::string error;
    GateInfo gate;
    ASSERT_TRUE(ParseGateInfo(std::string("1.00.00 ") + c.byte, &gate, &error)) << error;
    EXPECT_EQ(gate.net_type, c.reads);

    std::string user(kUserTableLen, ' ');
    user.back() = c.byte;  // Field9
    std::vector<UserLine> users;
    ASSERT_TRUE(ParseUsers(user, &users, &error)) << error;
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].field9, c.reads);
  }
}

}  // namespace
}  // namespace veld::client
