#pragma once
// The shared library the web-address reader takes libcurl from, "libcurl.so.4" unless changed.
// It is loaded when the first web address is opened; until then no program of the suite pays
// for it. Naming another library forgets the loaded one for the addresses opened afterwards
// (handles already open keep theirs), which lets a test see a machine without libcurl: opening
// an address then fails with ERROR_INTERNET_INTERNAL_ERROR.
#include <string>

namespace plat::inet {

void SetCurlLibrary(std::string soname);

}  // namespace plat::inet
