// An intake like the bridge's socket: always readable (a byte waits in a
// pipe), read only while the framework does not hold it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include "evloop.h"
#include "module.h"

struct Intake {
  int fds[2];
  evloopReady rd;
  int reads = 0, holds = 0;
  Intake()
  {
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], "x", 1), 1);
    evloopReadReadyCreate(&rd, "test intake", fds[0], onReady, this);
    evloopReadyRegister(&rd);
  }
  ~Intake()
  {
    evloopReadyUnregister(&rd);
    close(fds[0]);
    close(fds[1]);
  }
  static void onReady(void *arg)
  {
    auto *in = static_cast<Intake *>(arg);
    if (mdIntakeHold(&in->rd))
      in->holds++;
    else
      in->reads++;
  }
};
