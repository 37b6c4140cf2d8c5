// Keeps a viewer plug-in's library loaded until the process ends, once it has made a window.
//
// Qt keeps copies of what a viewer hands it in caches of the whole process that outlive the viewer's windows: the
// application style keeps the last view item it laid out (its text, icon and font), and font and icon caches keep
// keys and engines. A copy of a string literal of the library points into the library's image, so those caches must
// be emptied (with the application object, after the host has unloaded its plug-ins) while the image is still
// mapped.
#pragma once

// Marks the library that holds this code as never to be unloaded; a program is never unloaded anyway. Once per
// library; cheap after the first call.
void Pin_Viewer_Module();
