// The console's dialog templates, strings, bitmaps and icon.
#pragma once

// Registers the console's resource table once; every console window calls it before it
// loads a template, a bitmap or the icon.
void UseConsoleResources();
