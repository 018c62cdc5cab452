// tools/view.mm
