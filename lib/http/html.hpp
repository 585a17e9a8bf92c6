#pragma once
// Text placed in HTML: bodies and attribute values.

#include <string>
#include <string_view>

namespace http {

// Every page's start, up to its title: the document type, the language and
// the character set, and a viewport for phones.
inline constexpr std::string_view kPageStart = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)";

// "&", "<", ">", '"' and "'" as character references; every other byte
// unchanged.
std::string htmlEscape(std::string_view text);

}  // namespace http
