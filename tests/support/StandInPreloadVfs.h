#pragma once

// Registers SQLite's default VFS a second time under each name of the
// agent's preload VFSes that is not registered yet, so that a test can open
// a folder database in a preload mode and check what happens around the
// open without the agent's own VFSes. Once per process.
void RegisterStandInPreloadVfs();
