// The frame the disk library tests share: message hooks a test answers with, installed
// over the ones in force and put back after; a temporary directory of the test's own,
// removed with all in it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "disklib/disk.h"
#include "foundation/msg.h"

// The hooks a test answers with; a null one keeps the hook found. post, hint and question
// answer for the local twins too.
struct DiskFixtureMsgHooks {
  int (*post)(MsgType type, const char *id, const char *text) = nullptr;
  int (*hint)(const char *text, int buttons, bool *showAgain) = nullptr;
  int (*progress)(const char *text, int percent, bool cancellable) = nullptr;
  int (*question)(const char *const *labels, const char *text) = nullptr;
  char *(*chooseFile)(const char *title, const char *suggestion) = nullptr;
};

// Saves the hooks in force into *saved and installs them with the test's ones over them.
inline void DiskFixture_SetMsgHooks(MsgHookTable *saved, const DiskFixtureMsgHooks &mine) {
  Msg_GetHooks(saved);
  MsgHookTable hooks = *saved;
  if (mine.post) hooks.post = hooks.postLocal = mine.post;
  if (mine.hint) hooks.hint = hooks.hintLocal = mine.hint;
  if (mine.progress) hooks.progress = mine.progress;
  if (mine.question) hooks.question = hooks.questionLocal = mine.question;
  if (mine.chooseFile) hooks.chooseFile = mine.chooseFile;
  Msg_SetHooks(&hooks);
}

// A fresh directory /tmp/<name>.XXXXXX; "" when it cannot be made.
inline std::string DiskFixture_MakeDir(const char *name) {
  std::string tmpl = std::string("/tmp/") + name + ".XXXXXX";
  return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

// The default disk hooks and the message hooks saved back; dir removed with all in it.
inline void DiskFixture_Restore(const MsgHookTable &saved, const std::string &dir) {
  Disk_SetHooks(nullptr);
  Msg_SetHooks(&saved);
  std::string cmd = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
}
