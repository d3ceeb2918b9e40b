#include "app/app_options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "lumbrin_version.h"
#include "packaging/doc_checks.h"
#include "support/temp_dir.h"

namespace lumbrin {
namespace {

QStringList Args(std::initializer_list<const char*> args) {
  QStringList list{QStringLiteral("lumbrin")};
  for (const char* a : args) list.push_back(QString::fromUtf8(a));
  return list;
}

const QString kDefault = QStringLiteral("https://gallery.invalid");

TEST(AppOptionsTest, ServiceAddressAndTlsSettings) {
  test::TempDir dir;
  const auto pem = dir.path() / "ca.pem";
  std::ofstream(pem) << "-----BEGIN CERTIFICATE-----\n";
  struct Case {
    QStringList args;
    std::string baseUrl;
    std::string caFile;
    bool insecure;
  };
  const Case cases[] = {
      {Args({}), "https://gallery.invalid", "", false},
      {Args({"--service", "http://127.0.0.1:8080/"}), "http://127.0.0.1:8080", "", false},
      {Args({"--service=https://example.test//"}), "https://example.test", "", false},
      {Args({"--service", "https://127.0.0.1:4443", "--insecure"}), "https://127.0.0.1:4443", "", true},
      {QStringList{QStringLiteral("lumbrin"), QStringLiteral("--ca-file"),
                   QString::fromStdString(pem.string())},
       "https://gallery.invalid", pem.string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
    const AppOptions o = ParseAppOptions(c.args, kDefault);
    ASSERT_TRUE(o.ok) << o.message.toStdString();
    EXPECT_FALSE(o.help);
    EXPECT_EQ(o.service.baseUrl, c.baseUrl);
    EXPECT_EQ(o.service.caFile, c.caFile);
    EXPECT_EQ(o.service.insecure, c.insecure);
  }
}

TEST(AppOptionsTest, UnusableCommandLinesAreRefusedWithAReason) {
  for (const auto& args : {Args({"--cookie", "a=1"}), Args({"--service"}), Args({"--service", "ftp://host"}),
                           Args({"--service", "not a url"}), Args({"--service", "https://host/path"}),
                           Args({"--service", "https://user:pw@host"}),
                           Args({"--ca-file", "/no/such/file.pem"}), Args({"stray"})}) {
    SCOPED_TRACE(args.join(QLatin1Char(' ')).toStdString());
    const AppOptions o = ParseAppOptions(args, kDefault);
    EXPECT_FALSE(o.ok);
    EXPECT_FALSE(o.message.isEmpty());
  }
  const AppOptions help = ParseAppOptions(Args({"--help"}), kDefault);
  EXPECT_TRUE(help.ok && help.help);
  EXPECT_TRUE(help.message.contains(QStringLiteral("--service")));
}

TEST(AppOptionsTest, VersionAndHelpAreTextOnly) {
  for (const char* arg : {"--version", "-v"}) {
    const AppOptions o = ParseAppOptions(Args({arg}), kDefault);
    EXPECT_TRUE(o.ok && o.version && !o.help) << arg;
    EXPECT_EQ(o.message.toStdString(), "lumbrin " LUMBRIN_VERSION " (commit " LUMBRIN_COMMIT ")");
  }
  struct Case {
    std::vector<const char*> argv;
    bool textOnly;
  };
  const Case cases[] = {
      {{"lumbrin"}, false},
      {{"lumbrin", "--version"}, true},
      {{"lumbrin", "--service", "http://127.0.0.1:1", "-h"}, true},
      {{"lumbrin", "--help"}, true},
      {{"lumbrin", "-v"}, true},
      {{"lumbrin", "--versions", "--helpful"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AsksForTextOnly(static_cast<int>(c.argv.size()), c.argv.data()), c.textOnly) << c.argv.back();
  }
}

// Every option the window's parser lists in its help is in lumbrin.1.
TEST(AppOptionsTest, EveryOptionIsInTheManPage) {
  const AppOptions help = ParseAppOptions(Args({"--help"}), kDefault);
  ASSERT_TRUE(help.help);
  const std::string man = test::ReadSource("packaging/lumbrin.1");
  int found = 0;
  for (const auto& option : test::HelpTextOptions(help.message.toStdString())) {
    ++found;
    EXPECT_TRUE(test::HasManEntry(man, option)) << option << " has no entry in lumbrin.1";
  }
  EXPECT_GE(found, 7) << help.message.toStdString();  // -h --help -v --version --service --ca-file --insecure
}

}  // namespace
}  // namespace lumbrin
