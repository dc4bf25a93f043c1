// LINKTAG_API marks the classes that Lu2020-LinkTag exports; the library is built with hidden
// visibility, so anything without the mark stays private to it.
#pragma once

#if defined(_WIN32)
#if defined(LINKTAG_BUILDING)
#define LINKTAG_API __declspec(dllexport)
#else
#define LINKTAG_API __declspec(dllimport)
#endif
#else
#define LINKTAG_API __attribute__((visibility("default")))
#endif
