/*
 * Keeps the object-reference type codes of the two interfaces in file-scope pointers:
 * CreateTypeCodes builds them from the ORB, ReleaseTypeCodes frees them and sets them back to nil,
 * and the getters hand out whatever is held.
 */
#include "CorbaTypeCodes.h"

namespace kuvo::corba {

namespace {

// Written by the server's start and stop only, while no request runs.
CORBA::TypeCode_ptr g_engine_tc = CORBA::TypeCode::_nil();
CORBA::TypeCode_ptr g_factory_tc = CORBA::TypeCode::_nil();

}  // namespace

// Returns the held pointer without duplicating it, so the file keeps ownership and callers must
// not release it.
CORBA::TypeCode_ptr GUIEngineTypeCode() { return g_engine_tc; }
CORBA::TypeCode_ptr FGUIEngineFactoryTypeCode() { return g_factory_tc; }

void CreateTypeCodes(CORBA::ORB_ptr orb) {
  // Releasing first keeps a second call from leaking the codes of the previous one.
  ReleaseTypeCodes();
  g_engine_tc = orb->create_interface_tc("IDL:GUIServer/GUIEngine:1.0", "GUIEngine");
  g_factory_tc = orb->create_interface_tc("IDL:GUIServer/FGUIEngineFactory:1.0", "FGUIEngineFactory");
}

void ReleaseTypeCodes() noexcept {
  CORBA::release(g_engine_tc);
  CORBA::release(g_factory_tc);
  // Back to nil so the getters and a later release never see freed codes.
  g_engine_tc = CORBA::TypeCode::_nil();
  g_factory_tc = CORBA::TypeCode::_nil();
}

}  // namespace kuvo::corba
