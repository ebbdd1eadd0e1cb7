/*
 * Writes levelled messages to a log file per component. InitKYlog fills the definition and must
 * run first, because KYlogV drops messages of one that is not initialised; KYlogV then filters by
 * level and passes the text to AppendLogLine.
 */
#include "interfaces/KYlog.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/log/LogFiles.h"
#include "platform/settings/Settings.h"

namespace {

void CopyTruncated(char* dst, size_t size, const char* src) {
  if (!src) src = "";
  std::snprintf(dst, size, "%s", src);
}

}  // namespace

void InitKYlog(_KyLogDef* def, const char* tag, const char* levelName, unsigned long threadId) {
  if (!def) return;
  std::memset(def, 0, sizeof(*def));
  // The component is the tag up to its first white space ("DM_VSEXT\t").
  const char* t = tag ? tag : "";
  size_t n = std::strcspn(t, " \t\r\n");
  // Leaves the last byte for the zero that memset put there.
  if (n >= sizeof(def->component)) n = sizeof(def->component) - 1;
  std::memcpy(def->component, t, n);
  if (n == 0) CopyTruncated(def->component, sizeof(def->component), "DM");
  CopyTruncated(def->levelName, sizeof(def->levelName), levelName);
  def->threadId = threadId;
  // Read once, so a changed setting reaches only definitions initialised later.
  def->level = static_cast<int>(platform::Settings::GetNumber("Logging", def->levelName, 1));
  def->initialised = true;
}

void KYlogSetJobID(_KyLogDef* def, long long jobId) {
  if (def) def->jobId = jobId;
}

void KYlogV(_KyLogDef* def, int level, const char* format, va_list args) {
  if (!def || !def->initialised || !format) return;
  // At level 1, a message of level 1 is written and one of level 2 is dropped.
  if (level > def->level) return;
  platform::AppendLogLine(def->component, def->jobId, platform::FormatLogText(format, args));
}

void KYlog(_KyLogDef* def, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  KYlogV(def, level, format, args);
  va_end(args);
}
