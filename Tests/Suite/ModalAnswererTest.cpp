// The answerer of modal windows the widget tests share: it answers a window again until it closes, and a window
// that never closes fails the test at the deadline and is closed, so that the test ends instead of hanging.
#include <QDialog>
#include <QMenu>
#include <QMessageBox>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "Support/Qt/ModalAnswerer.h"

namespace
{
// A dialog that takes only every n-th answer given to it (an accept while its folder still loads, a refused choice):
// 0 never takes one.
class CStubbornDialog : public QDialog
{
public:
    explicit CStubbornDialog(int takes)
        : m_iTakes(takes)
    {
        setWindowTitle(QStringLiteral("Stubborn"));
    }

    void accept() override
    {
        if (Takes())
        {
            QDialog::accept();
        }
    }
    void reject() override
    {
        if (Takes())
        {
            QDialog::reject();
        }
    }
    // A dialog that ignores even being done with: only hiding it ends its loop.
    void done(int result) override
    {
        if (m_iTakes != 0)
        {
            QDialog::done(result);
        }
    }

    int answers = 0;

private:
    bool Takes() { return ++answers == m_iTakes; }

    int m_iTakes;
};

// The failures a statement reports, kept from the test that runs it.
template <typename F>
std::vector<std::string> Failures_Of(F&& statement)
{
    testing::TestPartResultArray results;
    {
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        statement();
    }
    std::vector<std::string> failures;
    for (int i = 0; i < results.size(); i++)
    {
        failures.push_back(results.GetTestPartResult(i).message());
    }
    return failures;
}
} // namespace

TEST(ModalAnswerer, ADialogIsAnsweredAgainUntilItTakesTheAnswer)
{
    CStubbornDialog dialog(3);
    int calls = 0;
    int again = 0;
    std::vector<std::string> failures = Failures_Of([&] {
        CModalAnswerer answerer({}, [&](QDialog* shown, bool isAgain) {
            calls++;
            again += isAgain ? 1 : 0;
            shown->accept();
        });
        EXPECT_EQ(QDialog::Accepted, dialog.exec());
        EXPECT_EQ(QStringList{"Stubborn"}, answerer.Dialogs()) << "one showing, recorded once";
        EXPECT_EQ(0, answerer.Overdue());
    });
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(3, dialog.answers);
    EXPECT_EQ(3, calls);
    EXPECT_EQ(2, again);
}

// An answer that brings up a window of its own (a button that asks first) has that window answered too.
TEST(ModalAnswerer, AWindowAnAnswerBringsUpIsAnsweredToo)
{
    CStubbornDialog dialog(1);
    QMessageBox::StandardButton asked = QMessageBox::NoButton;
    CModalAnswerer answerer({QMessageBox::Yes}, CModalAnswerer::Drive_Once([&](QDialog* shown) {
        asked = QMessageBox::question(shown, QStringLiteral("Sure"), QStringLiteral("Sure?"));
        shown->accept();
    }));
    EXPECT_EQ(QDialog::Accepted, dialog.exec());
    EXPECT_EQ(QMessageBox::Yes, asked);
    EXPECT_EQ(QStringList{"Sure?"}, answerer.Texts());
}

TEST(ModalAnswerer, AWindowThatNeverClosesFailsTheTestAtTheDeadlineAndIsClosed)
{
    struct sCase
    {
        const char* what;
        std::function<void(CModalAnswerer&)> arm;   // sets the answer, which the window never takes
        std::function<void()> run;                  // runs the window's modal loop
    };
    CStubbornDialog dialog(0);
    QMenu menu(QStringLiteral("Menu"));
    menu.addAction(QStringLiteral("Open"));
    const sCase cases[] = {
        {"a dialog that takes no answer",
         [](CModalAnswerer&) {},
         [&] { EXPECT_EQ(QDialog::Rejected, dialog.exec()); }},
        {"a menu its handler leaves open",
         [](CModalAnswerer& answerer) { answerer.Answer_Menus([](QMenu*, bool) {}); },
         [&] { EXPECT_EQ(nullptr, menu.exec(QPoint(10, 10))); }},
    };
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        int overdue = 0;
        std::vector<std::string> failures = Failures_Of([&] {
            CModalAnswerer answerer({}, [](QDialog* shown) { shown->accept(); });
            c.arm(answerer);
            // The deadline is what is tested here: the window never closes on its answers, however long it waits.
            answerer.Set_Deadline(300);
            c.run();
            overdue = answerer.Overdue();
        });
        EXPECT_EQ(1, overdue);
        ASSERT_EQ(1u, failures.size());
        EXPECT_NE(std::string::npos, failures[0].find("was still open")) << failures[0];
    }
    EXPECT_GT(dialog.answers, 1) << "answered again while it stayed open";
}

// The same box shown again is answered again, each time with the next answer.
TEST(ModalAnswerer, AMessageBoxShownAgainIsAnsweredAgain)
{
    QMessageBox box(QMessageBox::Question, QStringLiteral("Box"), QStringLiteral("Again?"),
                    QMessageBox::Yes | QMessageBox::No);
    CModalAnswerer answerer({QMessageBox::Yes, QMessageBox::No});
    EXPECT_EQ(QMessageBox::Yes, box.exec());
    EXPECT_EQ(QMessageBox::No, box.exec());
    EXPECT_EQ((QStringList{"Again?", "Again?"}), answerer.Texts());
    EXPECT_EQ(0, answerer.Overdue());
}
