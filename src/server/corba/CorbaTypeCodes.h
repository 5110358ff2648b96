#pragma once
// The object-reference type codes of the two interfaces as the server reports
// them in typed values. Their ids ("IDL:GUIServer/GUIEngine:1.0",
// "IDL:GUIServer/FGUIEngineFactory:1.0") differ on purpose from the
// repository ids that the objects report and check.
//
// Created when the CORBA server starts and released when it stops; nil
// while no server runs. Read-only in between, so any thread may use them.
#include "GUIServer.hh"

namespace kuvo::corba {

CORBA::TypeCode_ptr GUIEngineTypeCode();
CORBA::TypeCode_ptr FGUIEngineFactoryTypeCode();

// REQUIRES: the ORB is initialised; called by the server's start and stop.
void CreateTypeCodes(CORBA::ORB_ptr orb);
void ReleaseTypeCodes() noexcept;

}  // namespace kuvo::corba
