// SPDX-License-Identifier: MIT
// The key name table against the kernel's own list of input event codes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "keynames.h"

namespace {

// The 299 names in table order, written out apart from the table itself.
const char *const names_in_order =
    "KEY_RESERVED, KEY_ESC, KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9, KEY_0, "
    "KEY_MINUS, KEY_EQUAL, KEY_BACKSPACE, KEY_TAB, KEY_Q, KEY_W, KEY_E, KEY_R, KEY_T, KEY_Y, KEY_U, "
    "KEY_I, KEY_O, KEY_P, KEY_LEFTBRACE, KEY_RIGHTBRACE, KEY_ENTER, KEY_LEFTCTRL, KEY_A, KEY_S, "
    "KEY_D, KEY_F, KEY_G, KEY_H, KEY_J, KEY_K, KEY_L, KEY_SEMICOLON, KEY_APOSTROPHE, KEY_GRAVE, "
    "KEY_LEFTSHIFT, KEY_BACKSLASH, KEY_Z, KEY_X, KEY_C, KEY_V, KEY_B, KEY_N, KEY_M, KEY_COMMA, "
    "KEY_DOT, KEY_SLASH, KEY_RIGHTSHIFT, KEY_KPASTERISK, KEY_LEFTALT, KEY_SPACE, KEY_CAPSLOCK, "
    "KEY_F1, KEY_F2, KEY_F3, KEY_F4, KEY_F5, KEY_F6, KEY_F7, KEY_F8, KEY_F9, KEY_F10, KEY_NUMLOCK, "
    "KEY_SCROLLLOCK, KEY_KP7, KEY_KP8, KEY_KP9, KEY_KPMINUS, KEY_KP4, KEY_KP5, KEY_KP6, KEY_KPPLUS, "
    "KEY_KP1, KEY_KP2, KEY_KP3, KEY_KP0, KEY_KPDOT, KEY_ZENKAKUHANKAKU, KEY_102ND, KEY_F11, KEY_F12, "
    "KEY_RO, KEY_KATAKANA, KEY_HIRAGANA, KEY_HENKAN, KEY_KATAKANAHIRAGANA, KEY_MUHENKAN, "
    "KEY_KPJPCOMMA, KEY_KPENTER, KEY_RIGHTCTRL, KEY_KPSLASH, KEY_SYSRQ, KEY_RIGHTALT, KEY_LINEFEED, "
    "KEY_HOME, KEY_UP, KEY_PAGEUP, KEY_LEFT, KEY_RIGHT, KEY_END, KEY_DOWN, KEY_PAGEDOWN, KEY_INSERT, "
    "KEY_DELETE, KEY_MACRO, KEY_MUTE, KEY_VOLUMEDOWN, KEY_VOLUMEUP, KEY_POWER, KEY_KPEQUAL, "
    "KEY_KPPLUSMINUS, KEY_PAUSE, KEY_SCALE, KEY_KPCOMMA, KEY_HANGEUL, KEY_HANGUEL, KEY_HANJA, "
    "KEY_YEN, KEY_LEFTMETA, KEY_RIGHTMETA, KEY_COMPOSE, KEY_STOP, KEY_AGAIN, KEY_PROPS, KEY_UNDO, "
    "KEY_FRONT, KEY_COPY, KEY_OPEN, KEY_PASTE, KEY_FIND, KEY_CUT, KEY_HELP, KEY_MENU, KEY_CALC, "
    "KEY_SETUP, KEY_SLEEP, KEY_WAKEUP, KEY_FILE, KEY_SENDFILE, KEY_DELETEFILE, KEY_XFER, KEY_PROG1, "
    "KEY_PROG2, KEY_WWW, KEY_MSDOS, KEY_COFFEE, KEY_SCREENLOCK, KEY_DIRECTION, KEY_CYCLEWINDOWS, "
    "KEY_MAIL, KEY_BOOKMARKS, KEY_COMPUTER, KEY_BACK, KEY_FORWARD, KEY_CLOSECD, KEY_EJECTCD, "
    "KEY_EJECTCLOSECD, KEY_NEXTSONG, KEY_PLAYPAUSE, KEY_PREVIOUSSONG, KEY_STOPCD, KEY_RECORD, "
    "KEY_REWIND, KEY_PHONE, KEY_ISO, KEY_CONFIG, KEY_HOMEPAGE, KEY_REFRESH, KEY_EXIT, KEY_MOVE, "
    "KEY_EDIT, KEY_SCROLLUP, KEY_SCROLLDOWN, KEY_KPLEFTPAREN, KEY_KPRIGHTPAREN, KEY_NEW, KEY_REDO, "
    "KEY_F13, KEY_F14, KEY_F15, KEY_F16, KEY_F17, KEY_F18, KEY_F19, KEY_F20, KEY_F21, KEY_F22, "
    "KEY_F23, KEY_F24, KEY_PLAYCD, KEY_PAUSECD, KEY_PROG3, KEY_PROG4, KEY_DASHBOARD, KEY_SUSPEND, "
    "KEY_CLOSE, KEY_PLAY, KEY_FASTFORWARD, KEY_BASSBOOST, KEY_PRINT, KEY_HP, KEY_CAMERA, KEY_SOUND, "
    "KEY_QUESTION, KEY_EMAIL, KEY_CHAT, KEY_SEARCH, KEY_CONNECT, KEY_FINANCE, KEY_SPORT, KEY_SHOP, "
    "KEY_ALTERASE, KEY_CANCEL, KEY_BRIGHTNESSDOWN, KEY_BRIGHTNESSUP, KEY_MEDIA, KEY_SWITCHVIDEOMODE, "
    "KEY_KBDILLUMTOGGLE, KEY_KBDILLUMDOWN, KEY_KBDILLUMUP, KEY_SEND, KEY_REPLY, KEY_FORWARDMAIL, "
    "KEY_SAVE, KEY_DOCUMENTS, KEY_BATTERY, KEY_BLUETOOTH, KEY_WLAN, KEY_UWB, KEY_UNKNOWN, "
    "KEY_VIDEO_NEXT, KEY_VIDEO_PREV, KEY_BRIGHTNESS_CYCLE, KEY_BRIGHTNESS_ZERO, KEY_DISPLAY_OFF, "
    "KEY_WIMAX, KEY_RFKILL, KEY_MICMUTE, BTN_MISC, BTN_0, BTN_1, BTN_2, BTN_3, BTN_4, BTN_5, BTN_6, "
    "BTN_7, BTN_8, BTN_9, BTN_MOUSE, BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA, "
    "BTN_FORWARD, BTN_BACK, BTN_TASK, BTN_JOYSTICK, BTN_TRIGGER, BTN_THUMB, BTN_THUMB2, BTN_TOP, "
    "BTN_TOP2, BTN_PINKIE, BTN_BASE, BTN_BASE2, BTN_BASE3, BTN_BASE4, BTN_BASE5, BTN_BASE6, "
    "BTN_DEAD, BTN_GAMEPAD, BTN_A, BTN_B, BTN_C, BTN_X, BTN_Y, BTN_Z, BTN_TL, BTN_TR, BTN_TL2, "
    "BTN_TR2, BTN_SELECT, BTN_START, BTN_MODE, BTN_THUMBL, BTN_THUMBR, "
    "BTN_DPAD_UP, BTN_DPAD_DOWN, BTN_DPAD_LEFT, BTN_DPAD_RIGHT";

// Cuts the list at its commas and trims the blanks around each piece, so " KEY_ESC" becomes
// "KEY_ESC". Adjacent literals have already been joined into one string, which makes the line
// breaks in the list irrelevant.
std::vector<std::string> split_names() {
    std::vector<std::string> out;
    std::stringstream in(names_in_order);
    std::string name;
    while (std::getline(in, name, ',')) {
        // A piece of blanks only, as between two commas in a row, would give npos here and make
        // substr throw, so the list must not contain one.
        const auto first = name.find_first_not_of(' ');
        const auto last = name.find_last_not_of(' ');
        out.push_back(name.substr(first, last - first + 1));
    }
    return out;
}

// KEY_* and BTN_* values from the kernel header, aliases followed to numbers.
std::map<std::string, long> kernel_codes() {
    // A header that cannot be opened raises no error here: the loop reads nothing and the map
    // stays empty, which the caller catches by its size.
    std::ifstream in(MORVEX_INPUT_CODES_H);
    std::map<std::string, std::string> raw;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string define, name, value;
        // Three words are required, which drops the include guard's define, as that has no value.
        // Anything after the third word, such as a comment, is ignored.
        if (!(words >> define >> name >> value) || define != "#define") continue;
        if (name.rfind("KEY_", 0) == 0 || name.rfind("BTN_", 0) == 0) raw[name] = value;
    }
    // Aliases are resolved in a second pass, once every name is known, so the order of the defines
    // does not matter.
    std::map<std::string, long> codes;
    for (const auto &[name, value] : raw) {
        std::string v = value;
        // KEY_HANGUEL, for example, is defined as KEY_HANGEUL, which leads to 122. The limit of
        // eight steps ends the loop even if two names pointed at each other, and the count() check
        // keeps raw[v] from adding entries during the iteration.
        for (int depth = 0; depth < 8 && raw.count(v) != 0; ++depth) v = raw[v];
        char *end = nullptr;
        // Base 0 accepts both notations of the header: 122 as decimal and 0x220 as 544.
        const long code = std::strtol(v.c_str(), &end, 0);
        // The whole word has to be a number, so an expression such as the one for KEY_CNT gets no
        // entry.
        if (end != v.c_str() && *end == '\0') codes[name] = code;
    }
    return codes;
}

TEST(KeyNames, EveryRowHasItsNameInOrderAndTheKernelCode) {
    const auto names = split_names();
    const auto codes = kernel_codes();
    // Fatal on purpose, because the loop below indexes names up to 298.
    ASSERT_EQ(names.size(), 299u);
    // The bound is far above zero, so an unreadable header stops the test here with its path
    // instead of failing on every row.
    ASSERT_GT(codes.size(), 400u) << "could not read " << MORVEX_INPUT_CODES_H;
    for (int i = 0; i < 299; ++i) {
        SCOPED_TRACE("row " + std::to_string(i) + " " + names[i]);
        EXPECT_STREQ(key_names[i].name, names[i].c_str());
        // Stops before at(), which would throw for a name the header lacks.
        ASSERT_EQ(codes.count(names[i]), 1u);
        EXPECT_EQ(key_names[i].code, codes.at(names[i]));
        // Row 0 is left out because find_key also answers 0 for a word it does not know, so a hit
        // there would look the same as a miss.
        if (i > 0) {
            EXPECT_EQ(find_key(names[i].c_str()), i);
        }
    }
    // The 299 names fill rows 0 to 298, and this closing row follows directly behind them.
    EXPECT_STREQ(key_names[299].name, "LAST");
    EXPECT_EQ(key_names[299].code, -1);
}

// find_key returns a row index, and these rows sit where index and code drift apart. They agree up
// to 83; code 84 has no name, so KEY_ZENKAKUHANKAKU is row 84 with code 85. The alias KEY_HANGUEL
// brings them level again at 122, and KEY_SCREENLOCK puts the index one ahead.
TEST(KeyNames, TellingRows) {
    struct row {
        const char *name;
        int index;
        int code;
    };
    const row rows[] = {
        {"KEY_ESC", 1, 1},
        {"KEY_A", 30, 30},
        {"KEY_KPDOT", 83, 83},
        {"KEY_ZENKAKUHANKAKU", 84, 85},
        {"KEY_HANGEUL", 121, 122},
        {"KEY_HANGUEL", 122, 122},
        {"KEY_COFFEE", 152, 152},
        {"KEY_SCREENLOCK", 153, 152},
        {"KEY_DIRECTION", 154, 153},
        {"KEY_F24", 195, 194},
        {"KEY_PLAYCD", 196, 200},
        {"KEY_MICMUTE", 244, 248},
        {"BTN_MISC", 245, 256},
        {"BTN_0", 246, 256},
        {"BTN_MOUSE", 256, 272},
        {"BTN_LEFT", 257, 272},
        {"BTN_TASK", 264, 279},
        {"BTN_JOYSTICK", 265, 288},
        {"BTN_TRIGGER", 266, 288},
        {"BTN_DEAD", 278, 303},
        {"BTN_GAMEPAD", 279, 304},
        {"BTN_A", 280, 304},
        {"BTN_THUMBR", 294, 318},
        {"BTN_DPAD_UP", 295, 544},
        {"BTN_DPAD_RIGHT", 298, 547},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const int found = find_key(r.name);
        EXPECT_EQ(found, r.index);
        // Using the found index as the key code would be wrong for most of these rows: BTN_DPAD_UP
        // is row 295 but code 544.
        EXPECT_EQ(key_names[found].code, r.code);
    }
    // Row 0 is read directly, since looking its name up would prove nothing.
    EXPECT_STREQ(key_names[0].name, "KEY_RESERVED");
    EXPECT_EQ(key_names[0].code, 0);
}

TEST(KeyNames, WordsThatAreNoKeyName) {
    // 31 characters in all, longer than any name in the table.
    const std::string long_word = "KEY_" + std::string(27, 'A');
    // Matching is exact: case, surrounding blanks, a cut-off name and a longer word that begins
    // with a valid name all miss. KEY_RESERVED and LAST do stand in the table, yet they give 0
    // like an unknown word.
    const char *const words[] = {
        "KEY_RESERVED",
        "LAST",
        "",
        "key_a",
        "Key_A",
        "KEY_AB",
        "KEY_A ",
        " KEY_A",
        "KEY_MACRO1",
        "BTN_TRIGGER_HAPPY",
        "KEY_",
        long_word.c_str(),
    };
    // The quotes in the message make the empty word and the ones with blanks recognisable when a
    // check fails.
    for (const char *w : words) EXPECT_EQ(find_key(w), 0) << '"' << w << '"';
}

}  // namespace
