#pragma once
// Attached documents: the documents of a filing, their templates, the
// collections and panels that show them. So far these classes carry their
// ancestry and what the object base relies on.
//
// Thread safety: as To3Object (session lock).
#include "ClassInfo.h"
#include "o3Collection.h"

namespace kuvo {

class To3Document : public To3Object {
  KUVO_O3_CLASS(To3Document, To3Object)
};

// A file attached as an entity; found by FindAllByName also under its
// name without the "_entity" suffix.
class To3FileEntity : public To3Entity {
  KUVO_O3_CLASS(To3FileEntity, To3Entity)
};

class To3DocumentTemplate : public To3CustomTemplate {
  KUVO_O3_CLASS(To3DocumentTemplate, To3CustomTemplate)

 public:
  TO3ClassRef GetItemClass() const override { return O3ClassOf<To3Document>(); }
};

class To3DocumentCollectionPanel : public To3ControlPanel {
  KUVO_O3_CLASS(To3DocumentCollectionPanel, To3ControlPanel)
};

class To3DocumentCollection : public To3Collection {
  KUVO_O3_CLASS(To3DocumentCollection, To3Collection)
};

class To3FileCollectionItem : public To3CollectionItem {
  KUVO_O3_CLASS(To3FileCollectionItem, To3CollectionItem)

 public:
  TO3ClassRef GetItemClass() const override { return O3ClassOf<To3FileEntity>(); }
};

class To3DocumentPanel : public To3ControlPanel {
  KUVO_O3_CLASS(To3DocumentPanel, To3ControlPanel)
};

class To3DocumentCollectionCombo : public To3DocumentCollectionPanel {
  KUVO_O3_CLASS(To3DocumentCollectionCombo, To3DocumentCollectionPanel)
};

class To3DocumentCollectionVendra : public To3DocumentCollectionPanel {
  KUVO_O3_CLASS(To3DocumentCollectionVendra, To3DocumentCollectionPanel)
};

class To3DocumentPreviewButton : public To3ControlPanel {
  KUVO_O3_CLASS(To3DocumentPreviewButton, To3ControlPanel)
};

// One entry of a combo panel. Registered by name with the document-model
// classes, but not a document-model object: it is never made from a tag name
// or a tree stream.
class To3DocumentCollectionComboItem : public TKuvoObject {
  KUVO_CLASS_INFO(To3DocumentCollectionComboItem, TKuvoObject)
};

}  // namespace kuvo
