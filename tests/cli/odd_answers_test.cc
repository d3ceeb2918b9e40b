// lumbrin-export against legal but unusual answers of the service: ids sent
// as JSON numbers, and files and answers sent gzip-encoded unasked.

#include <string>

#include "cli/export_fixture.h"

namespace lumbrin::test {
namespace {

// The id a storage request asked for.
std::string IdAsked(const std::string& query) {
  const std::size_t at = query.find("&id=");
  if (at == std::string::npos) return {};
  const std::size_t end = query.find('&', at + 4);
  return query.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4);
}

TEST_F(ExportTest, IdsSentAsNumbersKeepEveryDigitInRequestsStateAndFailures) {
  FakeGalleryOptions options;
  options.picturesOfDay = {4, 3};
  options.idsAsNumbers = true;
  startFake(options);
  const std::string failing = fake_->pictures()[2].id;
  Fault gone;
  gone.status = 404;
  gone.onlyId = failing;
  fake_->setFault(RequestKind::Wrapped, gone);

  const CliRun first = run({"--retries", "1", "--json"});
  EXPECT_EQ(first.exitCode, 1) << first.err;
  EXPECT_NE(first.out.find("\"listed\":7,\"saved\":6,\"alreadyThere\":0,\"failed\":1"), std::string::npos)
      << first.out;
  EXPECT_EQ(CountOf(ReadFileText(out() / "lumbrin-export-failures.txt"), failing + "\t"), 1U);
  for (const auto& r : fake_->requests()) {
    if (r.kind == RequestKind::Storage) {
      EXPECT_FALSE(fake_->contentOf(IdAsked(r.query)).empty()) << r.query;
    }
  }

  fake_->clearFaults();
  const CliRun healed = run();
  ASSERT_EQ(healed.exitCode, 0) << healed.err;
  expectComplete();  // the state holds every id as the service wrote it
}

TEST_F(ExportTest, GzipEncodedFilesAndAnswersAreSavedDecoded) {
  FakeGalleryOptions options;
  options.picturesOfDay = {5, 2};
  startFake(options);
  fake_->setContentEncoding("gzip", true);
  const CliRun result = run({"--json"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.out.find("\"listed\":7,\"saved\":7,"), std::string::npos) << result.out;
  expectComplete();
  for (const auto& r : fake_->requests()) {
    EXPECT_FALSE(r.hasHeader("Accept-Encoding"));
  }
}

}  // namespace
}  // namespace lumbrin::test
