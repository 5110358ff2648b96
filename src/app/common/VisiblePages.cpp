#include "VisiblePages.h"

#include "o3Application.h"
#include "o3Pages.h"

namespace kuvo {

std::vector<To3Page*> VisiblePages(const To3Application* application) {
  std::vector<To3Page*> pages;
  const To3Pages* container = application ? application->Pages() : nullptr;
  if (!container) return pages;
  // The same test as To3Pages::GetVisiblePageCount: exactly a page, visible.
  for (To3Object* child : container->Children())
    if (&child->ClassInfo() == &To3Page::StaticClassInfo() && child->Visible())
      pages.push_back(static_cast<To3Page*>(child));
  return pages;
}

}  // namespace kuvo
