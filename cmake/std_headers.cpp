// Carries the libraries' shared precompiled header of standard headers (see CMakeLists.txt).
#include <string>
