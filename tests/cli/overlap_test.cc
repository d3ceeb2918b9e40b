// Downloading while listing: the names and the order of requests.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cli/export_fixture.h"

namespace lumbrin::test {
namespace {

// id -> path of every line of a `--list-only --json` output.
std::map<std::string, std::string> ListedPaths(const std::string& out) {
  std::map<std::string, std::string> paths;
  const std::string idKey = "\"id\":\"";
  const std::string nameKey = "\",\"fileName\":\"";
  for (auto pos = out.find(idKey); pos != std::string::npos; pos = out.find(idKey, pos + 1)) {
    const auto idStart = pos + idKey.size();
    const auto idEnd = out.find(nameKey, idStart);
    const auto nameStart = idEnd + nameKey.size();
    paths[out.substr(idStart, idEnd - idStart)] = out.substr(nameStart, out.find('"', nameStart) - nameStart);
  }
  return paths;
}

// Same names on every day, in both letter cases, so that which picture keeps
// a name depends on the order of the days alone; some day pages stall, so
// answers come back out of order.
TEST_F(ExportTest, NamesWhileListingAreThoseOfAListingFirstRun) {
  FakeGalleryOptions options;
  for (int day = 1; day <= 16; ++day) {
    const std::string key = "202103" + std::string(day < 10 ? "0" : "") + std::to_string(day);
    const std::string n = std::to_string(day);
    options.explicitPictures.push_back({key, "a" + n, "IMG_0001.jpg", "", 1000, "image/jpeg"});
    options.explicitPictures.push_back({key, "b" + n, "img_0001.JPG", "", 1100, "image/jpeg"});
    options.explicitPictures.push_back(
        {key, "c" + n, day % 2 ? "IMG_0002.jpg" : "../IMG_0002.jpg", "", 1200, "image/jpeg"});
  }
  startFake(options);
  Fault stall;
  stall.stallMs = 60;
  stall.probability = 0.5;
  fake_->setFault(RequestKind::Galleries, stall);

  const CliRun listed = run({"--list-only", "--json", "--layout", "flat"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  const std::map<std::string, std::string> expected = ListedPaths(listed.out);
  ASSERT_EQ(expected.size(), options.explicitPictures.size()) << listed.out;
  ASSERT_GT(std::count_if(
                expected.begin(), expected.end(),
                [](const auto& entry) { return entry.second.find("_" + entry.first) != std::string::npos; }),
            30)
      << "the scenario should give most pictures an id suffix";

  const CliRun exported = run({"--jobs", "8", "--quiet", "--layout", "flat"});
  ASSERT_EQ(exported.exitCode, 0) << exported.err;
  EXPECT_EQ(recordedPaths(), expected);
  expectComplete();
}

TEST_F(ExportTest, FirstDownloadGoesOutBeforeTheLastDayIsAskedFor) {
  FakeGalleryOptions options;
  options.days = 40;
  options.picturesPerDay = 3;
  options.latencyMs = 5;
  startFake(options);
  const CliRun result = run({"--jobs", "4", "--quiet"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  expectComplete();

  const std::vector<fake::RecordedRequest> requests = fake_->requests();
  const auto firstFile = std::find_if(requests.begin(), requests.end(),
                                      [](const auto& r) { return r.kind == RequestKind::File; });
  const auto lastDay = std::find_if(requests.rbegin(), requests.rend(),
                                    [](const auto& r) { return r.kind == RequestKind::Galleries; });
  ASSERT_NE(firstFile, requests.end());
  ASSERT_NE(lastDay, requests.rend());
  EXPECT_LT(firstFile - requests.begin(), requests.rend() - lastDay - 1)
      << "the first file was asked for after every day had been listed";
}

// The first day's page fails for good: the days after it are still named and
// saved, and the run says the day is missing.
TEST_F(ExportTest, ADayThatCannotBeListedHoldsNoLaterDayBack) {
  FakeGalleryOptions options;
  options.picturesOfDay = {4, 5, 6};
  startFake(options);
  Fault down;
  down.status = 500;
  down.remaining = 1;
  fake_->setFault(RequestKind::Galleries, down);
  const CliRun result = run({"--jobs", "1", "--retries", "0", "--json"});
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_NE(result.out.find("\"unlistedDays\":[{\"day\":\"20210301\""), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\"listed\":11,\"saved\":11,"), std::string::npos) << result.out;
  EXPECT_EQ(recordedPaths().size(), 11U);
}

}  // namespace
}  // namespace lumbrin::test
