// The application's two colour palettes and its brand colours.
#pragma once

#include "toolkit/image/image.h"

namespace kmconverter {

// Straight-alpha 8-bit sRGB, as the toolkit's paint operations take it.
using NRGBA = toolkit::image::NRGBA;

inline constexpr NRGBA brandRed{224, 49, 55, 255};
inline constexpr NRGBA brandGrey{91, 91, 91, 255};

// Every colour the views read; the theme's Bg, Fg, ContrastBg and ContrastFg
// are copied from Surface, Fg, Primary and OnPrimary each frame.
struct Palette {
  NRGBA Bg;          // window background under everything
  NRGBA Surface;     // list pane, even rows, tool buttons, menu and about box
  NRGBA SurfaceAlt;  // column header, odd rows
  NRGBA Fg;          // file names, button texts, menu entries, about texts
  NRGBA FgDim;       // column titles, sizes, menu headers, empty-list text
  NRGBA Primary;     // Start/Stop and OK buttons, bullets, converting state
  NRGBA Toolbar;     // toolbar background
  NRGBA Border;      // header line, menu and about frames, separator
  NRGBA Selection;   // background of the selected row
  NRGBA OnPrimary;   // text on primary buttons, hovered close cross
  NRGBA Success;     // done state
  NRGBA Error;       // error state, close highlight, row delete cross
  NRGBA Waiting;     // waiting state
  NRGBA IconBtn;     // kept for completeness; no view reads it
  NRGBA ToolbarFg;   // minimise and close icons
  friend constexpr bool operator==(const Palette&, const Palette&) = default;
};

inline constexpr Palette lightPalette = {
    .Bg = {0xFF, 0xFF, 0xFF, 0xFF},
    .Surface = {0xFF, 0xFF, 0xFF, 0xFF},
    .SurfaceAlt = {0xF4, 0xF5, 0xF7, 0xFF},
    .Fg = {0x22, 0x24, 0x28, 0xFF},
    .FgDim = brandGrey,
    .Primary = brandRed,
    .Toolbar = brandGrey,
    .Border = {0xD5, 0xD9, 0xE0, 0xFF},
    .Selection = {0xE0, 0x31, 0x37, 0x22},
    .OnPrimary = {0xFF, 0xFF, 0xFF, 0xFF},
    .Success = {0x2E, 0x7D, 0x32, 0xFF},
    .Error = brandRed,
    .Waiting = {0x8A, 0x6D, 0x00, 0xFF},
    .IconBtn = {0x33, 0x37, 0x3D, 0xFF},
    .ToolbarFg = {0xFF, 0xFF, 0xFF, 0xFF},
};

inline constexpr Palette darkPalette = {
    .Bg = {0x1E, 0x1F, 0x24, 0xFF},
    .Surface = {0x25, 0x27, 0x2E, 0xFF},
    .SurfaceAlt = {0x2C, 0x2F, 0x37, 0xFF},
    .Fg = {0xE6, 0xE8, 0xEC, 0xFF},
    .FgDim = {0x9A, 0x9E, 0xA6, 0xFF},
    .Primary = brandRed,
    .Toolbar = {0x2A, 0x2C, 0x33, 0xFF},
    .Border = {0x3A, 0x3D, 0x45, 0xFF},
    .Selection = {0xE0, 0x31, 0x37, 0x3A},
    .OnPrimary = {0xFF, 0xFF, 0xFF, 0xFF},
    .Success = {0x66, 0xBB, 0x6A, 0xFF},
    .Error = {0xFF, 0x6B, 0x6B, 0xFF},
    .Waiting = {0xE0, 0xC0, 0x50, 0xFF},
    .IconBtn = {0xD5, 0xD8, 0xDD, 0xFF},
    .ToolbarFg = {0xE6, 0xE8, 0xEC, 0xFF},
};

// The palette for the dark setting.
constexpr const Palette& paletteFor(bool dark) { return dark ? darkPalette : lightPalette; }

}  // namespace kmconverter
