// SPDX-License-Identifier: MIT
// The gamepad as a game sees it through SDL2: waits for the joystick NAME,
// prints what SDL makes of it ("joystick NAME: 2 buttons, 0 axes, 0 hats",
// then "game controller: yes (MAPPING)" or "game controller: no"), says
// "ready" on standard error, then prints COUNT button events ("button 0
// down", "button 0 up") within SECONDS from the start.
//
//   sdlpad NAME COUNT SECONDS
//
// Exit status: 0 when the joystick and COUNT events came, 1 on timeout, 2
// on a usage error or when SDL does not start.
#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr Uint32 retry_ms = 100;

// The index of the joystick called `name`, or -1.
int find_joystick(const char *name) {
    SDL_JoystickUpdate();
    const int n = SDL_NumJoysticks();
    for (int i = 0; i < n; ++i) {
        const char *have = SDL_JoystickNameForIndex(i);
        if (have != nullptr && std::strcmp(have, name) == 0) return i;
    }
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: sdlpad NAME COUNT SECONDS\n");
        return 2;
    }
    const int want = std::atoi(argv[2]);
    const Uint32 deadline = static_cast<Uint32>(std::atol(argv[3]) * 1000L);
    // No window here: a game in the background still gets its pad's events.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    if (SDL_Init(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER) != 0) {
        std::fprintf(stderr, "sdlpad: SDL_Init: %s\n", SDL_GetError());
        return 2;
    }
    int index = -1;
    while ((index = find_joystick(argv[1])) < 0) {
        if (SDL_GetTicks() >= deadline) {
            std::fprintf(stderr, "sdlpad: SDL sees no joystick named '%s' (%d others)\n", argv[1], SDL_NumJoysticks());
            SDL_Quit();
            return 1;
        }
        SDL_Delay(retry_ms);
    }
    SDL_Joystick *pad = SDL_JoystickOpen(index);
    if (pad == nullptr) {
        std::fprintf(stderr, "sdlpad: SDL_JoystickOpen: %s\n", SDL_GetError());
        SDL_Quit();
        return 2;
    }
    std::printf("joystick %s: %d buttons, %d axes, %d hats\n", argv[1], SDL_JoystickNumButtons(pad),
                SDL_JoystickNumAxes(pad), SDL_JoystickNumHats(pad));
    if (SDL_IsGameController(index)) {
        char *mapping = SDL_GameControllerMappingForDeviceIndex(index);
        std::printf("game controller: yes (%s)\n", mapping != nullptr ? mapping : "no mapping text");
        SDL_free(mapping);
    } else {
        std::printf("game controller: no\n");
    }
    std::fflush(stdout);
    std::fprintf(stderr, "ready\n");

    int seen = 0;
    while (seen < want) {
        const Uint32 now = SDL_GetTicks();
        if (now >= deadline) break;
        SDL_Event ev;
        if (SDL_WaitEventTimeout(&ev, static_cast<int>(deadline - now)) == 0) continue;
        if (ev.type != SDL_JOYBUTTONDOWN && ev.type != SDL_JOYBUTTONUP) continue;
        std::printf("button %d %s\n", ev.jbutton.button, ev.type == SDL_JOYBUTTONDOWN ? "down" : "up");
        std::fflush(stdout);
        ++seen;
    }
    SDL_JoystickClose(pad);
    SDL_Quit();
    return seen < want ? 1 : 0;
}
