// The position slider's style: absolute positioning with the left button.
#include "SliderStyle.h"

CSliderStyle::CSliderStyle(const QStyle* current)
    : QProxyStyle(current ? current->objectName() : QString())
{
}

int CSliderStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                            QStyleHintReturn* returnData) const
{
    if (hint == QStyle::SH_Slider_AbsoluteSetButtons)
    {
        return Qt::LeftButton;
    }
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}
