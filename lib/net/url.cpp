// Boost.URL's implementation, compiled once for the whole project.
#include <boost/url/src.hpp>
