// Boost.URL's compiled part, built once from its sources (the Windows build has no Boost libraries to link).
#include <boost/url/src.hpp>
