// Url: the table of address pieces and the query parameters.
#include "foundation/url.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/preference.h"
#include "foundation/util.h"

namespace {

// The maker's support web server; a setting because nothing here may name a real host.
constexpr const char *kWebHostKey = "url.webHost";
constexpr const char *kWebHostDefault = "www.halvex.example";

constexpr int kLastRow = 21;
constexpr int kParamCount = 2;

// text NULL: the web host setting. parent -1: the root.
struct UrlRow {
  const char *text;
  int parent;
  unsigned paramMask;  // bit i for parameter i
};

constexpr unsigned kNoParams = 0;
constexpr unsigned kIncidentParams = (1u << URL_PARAM_LOGFILE) | (1u << URL_PARAM_CORELOCATION);

// Row 17 was withdrawn; its slot stays empty so that every other row keeps its number.
constexpr UrlRow kUrlRows[kLastRow + 1] = {
    {"", -1, kNoParams},
    {"http://", 0, kNoParams},
    {"https://", 0, kNoParams},
    {nullptr, 1, kNoParams},
    {nullptr, 2, kNoParams},
    {"/forms", 3, kNoParams},
    {"/Report_Login.cfm", 5, kNoParams},
    {"/Incident_Login.cfm", 5, kIncidentParams},
    {"/support", 3, kNoParams},
    {"/forms/tessaly/support.cfm", 3, kNoParams},
    {"/mbr.html", 8, kNoParams},
    {"/memory.html", 8, kNoParams},
    {"/diskchecker.html", 8, kNoParams},
    {"/reference/common/apm_guest_w2k.html", 8, kNoParams},
    {"/reference/win/acpihal_w2k.html", 8, kNoParams},
    {"/win/doc/cd_dig_audio_w2k.html", 8, kNoParams},
    {"/products", 3, kNoParams},
    {nullptr, -1, kNoParams},
    {"/bios_update.html", 3, kNoParams},
    {"/xfree86", 3, kNoParams},
    {"/download/downloadtools.html", 3, kNoParams},
    {"/support/reference/common/guest_os2_exp.html#tools", 3, kNoParams},
};

constexpr const char *kParamNames[kParamCount + 1] = {nullptr, "logFile", "coreLocation"};
char *urlParamValues[kParamCount + 1];

bool UrlRowExists(int id) { return id >= 0 && id <= kLastRow && kUrlRows[id].parent >= -1 &&
                                   (id == 0 || kUrlRows[id].parent >= 0); }

bool UrlBuild(int id, std::string *out) {
  if (!UrlRowExists(id)) {
    return false;
  }
  if (id == 0) {
    out->clear();
    return true;
  }
  if (!UrlBuild(kUrlRows[id].parent, out)) {
    return false;
  }
  if (kUrlRows[id].text != nullptr) {
    out->append(kUrlRows[id].text);
    return true;
  }
  char *host = Preference_GetString(kWebHostDefault, kWebHostKey);
  if (host == nullptr) {
    return false;
  }
  out->append(host);
  free(host);
  return true;
}

// Escaped in full: a value cut to a fixed buffer would send a different value. The
// escaper stops once 4 bytes or fewer are left, so the room is three bytes a character
// plus those 4 and the terminator.
void UrlAppendEscaped(std::string *out, const char *text) {
  size_t size = strlen(text) * 3 + 5;
  std::string escaped(size, '\0');
  Util_EscapeURL(text, escaped.data(), size);
  out->append(escaped.c_str());
}

}  // namespace

char *Url_Get(int id, bool withParameters) {
  std::string url;
  if (!UrlBuild(id, &url)) {
    return nullptr;
  }
  if (withParameters) {
    bool first = true;
    for (int i = 1; i <= kParamCount; i++) {
      if ((kUrlRows[id].paramMask & (1u << i)) == 0 || urlParamValues[i] == nullptr) {
        continue;
      }
      url.append(first ? "?" : "&");
      first = false;
      UrlAppendEscaped(&url, kParamNames[i]);
      url.append("=");
      UrlAppendEscaped(&url, urlParamValues[i]);
    }
  }
  return strdup(url.c_str());
}

void Url_SetParam(int i, const char *value) {
  if (i < 1 || i > kParamCount) {
    return;
  }
  free(urlParamValues[i]);
  urlParamValues[i] = value != nullptr ? strdup(value) : nullptr;
}

void Url_ResetParams(void) {
  for (int i = 1; i <= kParamCount; i++) {
    Url_SetParam(i, nullptr);
  }
}
