#pragma once
// The pages of an application that the editor shows: the visible To3Page
// children of the page container, in child order. Every walk over "the
// visible pages" (navigation buttons, panes, validation counters, page
// values, the back-office reply) goes through this one function, so a hidden
// page anywhere in the container hides exactly that page and the walks stay
// in step with each other. Its size is always GetVisiblePageCount().
//
// REQUIRES: the session lock of the session that owns the tree.
#include <vector>

namespace kuvo {

class To3Application;
class To3Page;

// None without an application or without a page container.
std::vector<To3Page*> VisiblePages(const To3Application* application);

}  // namespace kuvo
