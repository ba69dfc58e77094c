// Boost.URL, compiled here instead of linked from libboost_url.a. One of its
// sources includes <iostream> without using it, and that header brings a
// static std::ios_base::Init which sets up the standard streams and their
// locale at every start of every program linking it. The library needs only
// <istream> and <ostream>; defining libstdc++'s include guard of <iostream>
// keeps the rest out.
#include <istream>
#include <ostream>
#define _GLIBCXX_IOSTREAM 1

#include <boost/url/src.hpp>
