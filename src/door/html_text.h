// Text for the door's status page. Every name and text that comes from a
// file (a network's name, a packet's name, a NET.LOG line) or from the
// operating system (a folder, an address) is a stranger's: it goes into
// the page only through these, which escape what HTML and SVG give a
// meaning to and turn code page 437 into UTF-8.
#pragma once

#include <cstdint>
#include <string>

/// Text from the system's files, in code page 437, for an element's content
/// or a quoted attribute: '&', '<', '>', '"' and '\'' escaped; control bytes
/// shown as U+FFFD.
std::string html_text(const std::string& cp437);
/// A name the operating system gave: UTF-8 as it is, a byte that is not
/// UTF-8 and a control byte as U+FFFD; escaped as html_text.
std::string html_host_text(const std::string& bytes);

/// "1.5 MB", "812 KB", "96 B": a byte count for a person.
std::string size_text(int64_t bytes);
/// The same for a count of kilobytes (NET.LOG's figures).
std::string k_text(long k);
/// "003": the extension of instance `instance`'s files.
std::string ext_of(int instance);
/// "3 h 12 min", "4 min 05 s", "12 s": a span of seconds.
std::string span_text(int64_t seconds);
/// "2027-01-03 08:40:12": a time in seconds since 1970, in local time; "-"
/// for 0 or less (never).
std::string local_time_text(int64_t t);
