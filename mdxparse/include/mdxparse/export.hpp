#pragma once
// Symbol visibility of the mdxparse library: everything is hidden but what carries MDXPARSE_API.

#if defined(MDXPARSE_BUILDING)
#define MDXPARSE_API __attribute__((visibility("default")))
#else
#define MDXPARSE_API
#endif
