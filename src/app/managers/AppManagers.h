#pragma once
// The editor's per-control managers join the session's manager table
// (UserManagers.h) here: each manager family registers its rows in a
// function of its own, and RegisterAppManagers calls them all.
//
// Thread safety: as RegisterManagerKind; the application object calls it
// once, before any session exists. Calling it again replaces the rows with
// the same ones.
namespace kuvo {

void RegisterAppManagers();

}  // namespace kuvo
