// The position slider's style in both viewers: a left click on the groove jumps straight to the clicked position
// instead of stepping a page toward it; everything else comes from the slider's previous style.
#pragma once

#include <QProxyStyle>

class CSliderStyle : public QProxyStyle
{
public:
    // Builds its own copy of the slider's current style (found by name; the application's style when the name is
    // unknown), since a proxy owns its base and the current style is usually the application's shared one.
    // The caller owns the new style, typically by parenting it to the slider.
    explicit CSliderStyle(const QStyle* current);

    int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
                  QStyleHintReturn* returnData = nullptr) const override;
};
