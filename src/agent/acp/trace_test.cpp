#include "agent/acp/trace.h"

#include <gtest/gtest.h>
