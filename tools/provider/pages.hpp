#pragma once
// The stand-in's HTML pages. Every text that came from outside is escaped.

#include <span>
#include <string>
#include <string_view>

#include "provider/standin.hpp"

namespace provider {

// The page a person opens first: a link to the service's sign-in page (a
// form here would post to the service from another site, which it
// refuses).
std::string startPage(std::string_view signInUrl);

// Google's consent step: a form per test student and one to type a student
// in, each sending the request's client, redirect address, scope and state
// on to the approve path; and a button that declines.
std::string authorizationPage(const AuthRequest& request, std::span<const Student> students);

// Google's error page: "Error 400: redirect_uri_mismatch" and what went wrong.
std::string errorPage(int status, std::string_view error, std::string_view description);

}  // namespace provider
