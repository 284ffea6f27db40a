// Drawing cameras' views, and the switches of the debug overlay.
#pragma once

// Debug overlay switches, toggled by the debug keys.
extern int drawBodies, drawShapeBBs, drawGrid, outsideView, drawShapes, drawTileBBs;
