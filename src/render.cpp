#include "render.h"

int drawBodies, drawShapeBBs, drawGrid, outsideView, drawShapes, drawTileBBs;
