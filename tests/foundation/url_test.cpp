// The URL table: rows joined through their parents, and the escaped parameters.
#include "foundation/url.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Url_Get returns an allocated string that the caller frees. Null becomes "(null)", so a missing
// row fails the comparison with readable text; free accepts null.
std::string Get(int id, bool withParameters) {
  char *url = Url_Get(id, withParameters);
  std::string text = url != nullptr ? url : "(null)";
  free(url);
  return text;
}

// The parameters outlive a single call, so they are cleared on both sides of each test.
class UrlTable : public testing::Test {
 protected:
  void SetUp() override { Url_ResetParams(); }
  void TearDown() override { Url_ResetParams(); }
};

const std::string kHost = "http://www.halvex.example";

// Row 0 is a valid row with an empty URL, which is different from the null of an unknown row. Rows
// 3 and 4 share a host and differ in the scheme they build on.
TEST_F(UrlTable, RowsJoinThroughTheirParents) {
  struct Case {
    int id;
    std::string url;
  } cases[] = {
      {0, ""},
      {1, "http://"},
      {2, "https://"},
      {3, kHost},
      {4, "https://www.halvex.example"},
      {6, kHost + "/forms/Report_Login.cfm"},
      {7, kHost + "/forms/Incident_Login.cfm"},
      {9, kHost + "/forms/tessaly/support.cfm"},
      {10, kHost + "/support/mbr.html"},
      {15, kHost + "/support/win/doc/cd_dig_audio_w2k.html"},
      {16, kHost + "/products"},
      {18, kHost + "/bios_update.html"},
      {21, kHost + "/support/reference/common/guest_os2_exp.html#tools"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Get(c.id, false), c.url) << c.id;
  }
}

TEST_F(UrlTable, WithdrawnAndUnknownRowsGiveNull) {
  for (int id : {17, 22, 100, -1}) {
    // Calls Url_Get directly because Get would turn the null into text.
    EXPECT_EQ(Url_Get(id, false), nullptr) << id;
    EXPECT_EQ(Url_Get(id, true), nullptr) << id;
  }
}

TEST_F(UrlTable, IncidentFormCarriesItsEscapedParameters) {
  const std::string form = kHost + "/forms/Incident_Login.cfm";
  EXPECT_EQ(Get(7, true), form);  // no values yet: no query part

  Url_SetParam(URL_PARAM_LOGFILE, "/tmp/a.log");
  // "/" is 0x2f and "." is 0x2e, so they come out as %2f and %2e.
  EXPECT_EQ(Get(7, true), form + "?logFile=%2ftmp%2fa%2elog");
  EXPECT_EQ(Get(7, false), form);
  // Rows without parameters ignore them.
  EXPECT_EQ(Get(6, true), kHost + "/forms/Report_Login.cfm");

  Url_SetParam(URL_PARAM_CORELOCATION, "core dump&x=1");
  // The "&" and "=" inside the value become %26 and %3d, so they cannot be read as the start of
  // another parameter.
  EXPECT_EQ(Get(7, true), form + "?logFile=%2ftmp%2fa%2elog&coreLocation=core%20dump%26x%3d1");

  // Null removes the value, and the parameter that remains takes over the "?".
  Url_SetParam(URL_PARAM_LOGFILE, nullptr);
  EXPECT_EQ(Get(7, true), form + "?coreLocation=core%20dump%26x%3d1");
  Url_ResetParams();
  EXPECT_EQ(Get(7, true), form);
}

// A long value is escaped whole: cut to a fixed buffer it would name another file.
TEST_F(UrlTable, LongValueIsEscapedWhole) {
  // Each slash grows to three characters, so the escaped value is 6000 long.
  std::string path(2000, '/');
  Url_SetParam(URL_PARAM_LOGFILE, path.c_str());
  std::string expected = kHost + "/forms/Incident_Login.cfm?logFile=";
  for (int i = 0; i < 2000; i++) expected += "%2f";
  EXPECT_EQ(Get(7, true), expected);
}

TEST_F(UrlTable, ParameterNumbersOutsideTheTableAreIgnored) {
  Url_SetParam(0, "x");
  Url_SetParam(3, "x");
  // Neither call fails, and neither adds a query part to the row that carries parameters.
  EXPECT_EQ(Get(7, true), kHost + "/forms/Incident_Login.cfm");
}

}  // namespace
