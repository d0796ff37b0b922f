// Carries the test programs' shared precompiled header (see CMakeLists.txt); it tests nothing.
#include <gtest/gtest.h>
