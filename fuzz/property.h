// What a fuzz target asserts: a property that does not hold is a finding,
// reported with its text and place before the target aborts.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#define PROPERTY(cond)                                                        \
  ((cond) ? (void)0                                                           \
          : (fprintf(stderr, "%s:%d: property does not hold: %s\n", __FILE__, \
                     __LINE__, #cond),                                        \
             abort()))
