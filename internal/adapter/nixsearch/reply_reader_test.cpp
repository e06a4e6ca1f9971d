// Reading replies of odd shapes: what counts, what is passed over, what fails.
#include "internal/adapter/nixsearch/reply_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nixsearch {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> Ids(std::string_view reply, std::size_t max_results = 50) {
  auto results = toSearchResults(reply, max_results);
  EXPECT_TRUE(results) << reply << ": " << results.error().Text();
  std::vector<std::string> ids;
  if (results) {
    for (const auto& result : *results) ids.push_back(result.ID + "/" + result.Name);
  }
  return ids;
}

TEST(ReplyReaderTest, ReadsWhatAParsedDocumentWouldHold) {
  // Of two members of the same name the last counts, at every level.
  EXPECT_THAT(Ids(R"({"hits":{"hits":[{"_source":{"package_attr_name":"a"}}]},
                      "hits":{"hits":[{"_source":{"package_attr_name":"b","package_pname":1,"package_pname":"p"}}]}})"),
              ElementsAre("b/p"));
  EXPECT_THAT(Ids(R"({"hits":{"hits":[{"_source":{"package_attr_name":"a"},"_source":7}]}})"), ElementsAre());
  // Hits that are not objects, documents without a name and unknown members go unread.
  EXPECT_THAT(Ids(R"({"hits":{"hits":[5,null,{"_source":{"package_pname":{"x":1}}},
                      {"_source":{"package_attr_name":"c","package_programs":{"x":[1]},"type":"package"}}]}})"),
              ElementsAre("c/c"));
  // No more results than asked for; the hits after them are not read at all.
  EXPECT_THAT(Ids(R"({"hits":{"hits":[{"_source":{"package_attr_name":"a"}},{"_source":{"package_attr_name":"b"}},
                      {"_source":{"package_attr_name":1}}]}})",
                  2),
              ElementsAre("a/a", "b/b"));
  EXPECT_THAT(Ids(R"({"took":1,"hits":null})"), ElementsAre());
}

TEST(ReplyReaderTest, ErrorsNameTheMemberAtFault) {
  const std::string long_text(kMaxDocumentText + 1, 'x');
  const std::pair<std::string, std::string> cases[] = {
      {"null", "reply is not a JSON object"},
      {R"({"hits":[]})", "hits is not an object"},
      {R"({"hits":{"hits":{}}})", "hits.hits is not a list"},
      {R"({"hits":{"hits":[{},{"_source":{"package_attr_name":"a","package_pversion":2}}]}})",
       "hits[1]._source.package_pversion: expected a text"},
      {R"({"hits":{"hits":[{"_source":{"package_attr_name":"a","package_license":"MIT"}}]}})",
       "hits[0]._source.package_license: expected a list"},
      {R"({"hits":{"hits":[{"_source":{"package_attr_name":"a","package_homepage":[null,"",3]}}]}})",
       "hits[0]._source.package_homepage[2]: expected a text"},
      {R"({"hits":{"hits":[{"_source":{"package_attr_name":"a","package_license":[{},{"spdxId":[]}]}}]}})",
       "hits[0]._source.package_license[1].spdxId: expected a text"},
      // The member read first in the mapping is the one told.
      {R"({"hits":{"hits":[{"_source":{"package_maintainers":1,"package_description":2,"package_attr_name":"a"}}]}})",
       "hits[0]._source.package_description: expected a text"},
      {R"({"hits":{"hits":[{"_source":{"package_attr_name":"a","package_description":")" + long_text + R"("}}]}})",
       "hits[0]._source.package_description: longer than 65536 bytes"},
  };
  for (const auto& [reply, error] : cases) {
    auto results = toSearchResults(reply, 50);
    ASSERT_FALSE(results) << reply;
    EXPECT_EQ(results.error().Text(), error);
  }

  // What the mapping never reads cannot fail: names after the one taken, maintainers after the first
  // with a name, home pages after the first, and any member of a document without a name.
  EXPECT_THAT(Ids(R"({"hits":{"hits":[{"_source":{"package_attr_name":"a",
                      "package_license":[{"shortName":"MIT","spdxId":1}],
                      "package_maintainers":[{"email":"e"},{"name":2}],"package_homepage":["h",4]}},
                      {"_source":{"package_attr_name":"","package_pversion":5}}]}})"),
              ElementsAre("a/a"));
}

}  // namespace
}  // namespace nixsearch
