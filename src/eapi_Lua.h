// The Lua binding: the table `eapi` of the engine's operations for scripts.
#pragma once

#include "common.h"

struct lua_State;
struct Timer_t;

// Builds the table `eapi` in the next stack slot (kept for the whole run) and
// runs "eapi.lua".
void eapi_register(lua_State *L);

// The clean-up hook of every script timer: drops its ids from
// eapi.idToObjectMap.
void clear_timer_state(Timer_t *t);

// The argument-count check of the binding's operations.
void L_check_args(lua_State *L, const char *file, int line, int expected);
void L_check_args_range(lua_State *L, const char *file, int line, int min, int max);
#define L_ARGS(L, n) L_check_args((L), __FILE__, __LINE__, (n))
#define L_ARGS_RANGE(L, lo, hi) L_check_args_range((L), __FILE__, __LINE__, (lo), (hi))

int LUA_Dummy(lua_State *L);
int LUA_What(lua_State *L);
int LUA_BindKeyboard(lua_State *L);
int LUA_BindJoystickButton(lua_State *L);
int LUA_BindJoystickAxis(lua_State *L);
int LUA_GetKeyName(lua_State *L);
int LUA_GetKeyFromName(lua_State *L);
int LUA_NewWorld(lua_State *L);
int LUA_NewBody(lua_State *L);
int LUA_NewCamera(lua_State *L);
int LUA_NewTile(lua_State *L);
int LUA_NewTileCentered(lua_State *L);
int LUA_Clone(lua_State *L);
int LUA_AddTimer(lua_State *L);
int LUA_CancelTimer(lua_State *L);
int LUA_GetWorld(lua_State *L);
int LUA_GetBody(lua_State *L);
int LUA_GetTiles(lua_State *L);
int LUA_GetTime(lua_State *L);
int LUA_GetSpriteList(lua_State *L);
int LUA_NewSpriteList(lua_State *L);
int LUA_ChopImage(lua_State *L);
int LUA_GetImageSize(lua_State *L); // not in eapi
int LUA_SetSpriteList(lua_State *L);
int LUA_DrawToTexture(lua_State *L);
int LUA_SetPos(lua_State *L);
int LUA_SetPosX(lua_State *L);
int LUA_SetPosY(lua_State *L);
int LUA_SetPosCentered(lua_State *L);
int LUA_GetPos(lua_State *L);
int LUA_GetPrevPos(lua_State *L);
int LUA_GetDeltaPos(lua_State *L);
int LUA_AnimatePos(lua_State *L);
int LUA_GetVel(lua_State *L);
int LUA_SetVel(lua_State *L);
int LUA_SetVelX(lua_State *L);
int LUA_SetVelY(lua_State *L);
int LUA_SetAcc(lua_State *L);
int LUA_Link(lua_State *L);
int LUA_Unlink(lua_State *L);
// Held by the binding, not entered into eapi.
int LUA_GetChildren(lua_State *L);
int LUA_SetStep(lua_State *L);
int LUA_SetAfterStep(lua_State *L);
int LUA_GetStep(lua_State *L);
int LUA_GetAfterStep(lua_State *L);
int LUA_SetStepC(lua_State *L);
int LUA_Destroy(lua_State *L);
int LUA_Clear(lua_State *L);
int LUA_Pause(lua_State *L);
int LUA_Resume(lua_State *L);
int LUA_Quit(lua_State *L);
int LUA_PlaySound(lua_State *L);
int LUA_FadeSound(lua_State *L);
int LUA_SetVolume(lua_State *L);
int LUA_BindVolume(lua_State *L);
int LUA_PlayMusic(lua_State *L);
int LUA_FadeMusic(lua_State *L);
int LUA_SetMusicVolume(lua_State *L);
int LUA_PauseMusic(lua_State *L);
int LUA_ResumeMusic(lua_State *L);
int LUA_NewShape(lua_State *L);
int LUA_GetShape(lua_State *L);
int LUA_GetGroup(lua_State *L);
int LUA_SelectShape(lua_State *L);
int LUA_Collide(lua_State *L);
int LUA_Blend(lua_State *L);
int LUA_FlipX(lua_State *L);
int LUA_FlipY(lua_State *L);
int LUA_GetDepth(lua_State *L);
int LUA_SetDepth(lua_State *L);
int LUA_GetColor(lua_State *L);
int LUA_SetColor(lua_State *L);
int LUA_AnimateColor(lua_State *L);
int LUA_AnimatingColor(lua_State *L);
int LUA_GetSize(lua_State *L);
int LUA_ShowCursor(lua_State *L);
int LUA_HideCursor(lua_State *L);
int LUA_Enable(lua_State *L);
int LUA_Disable(lua_State *L);
int LUA_NextCamera(lua_State *L);
int LUA_SetBoundary(lua_State *L);
int LUA_Log(lua_State *L);
// Not registered: a shape as the script line that would make it.
int LUA_Dump(lua_State *L);
int LUA_SetSize(lua_State *L);
int LUA_AnimateSize(lua_State *L);
int LUA_SetAngle(lua_State *L);
int LUA_AnimateAngle(lua_State *L);
int LUA_SetZoom(lua_State *L); // not in eapi
int LUA_GetFrame(lua_State *L);
int LUA_SetFrame(lua_State *L);
int LUA_Animate(lua_State *L);
int LUA_AnimateFrame(lua_State *L);
int LUA_AnimatingFrame(lua_State *L);
int LUA_StopAnimation(lua_State *L);
int LUA_SetAnimPos(lua_State *L);
int LUA_Random(lua_State *L);
int LUA_RandomSeed(lua_State *L);
int LUA_Fractal(lua_State *L);

// Puts on a tile the mirrored variant of its sprite list.
struct Tile_t;
void flip_sprites(Tile_t *t, int flipx, int flipy);

// A texture spec: a path string, or a table {path, filter = bool, intensity = bool}.
struct Texture_t;
void get_texture_spec(lua_State *L, int index, char *name, unsigned bufsize, unsigned *flags);
// The texture named by the texture spec at `index`, loaded if needed; never null.
Texture_t *load_texture(lua_State *L, int index);
