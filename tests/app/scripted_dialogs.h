/*
 * Requests that need a reply are logged first, then answered from the front of their own queue, so
 * a test queues its answers before it triggers the action and reads the lists afterwards. With the
 * queue empty, the test fails and the caller gets a cancel or a no. Messages and errors are only
 * logged. Answers left unused go unreported.
 */
#pragma once
// Dialogs answered from a script, with a record of what was asked and said.
#include <QDir>
#include <QQueue>
#include <QStringList>
#include <QTest>
#include <optional>

#include "viewer/file_dialogs.h"

namespace hilvan::gui::test {

struct OpenCall {
  QString title;
  QString directory;
  QStringList filters;
  int filterIndex = 0;
};

struct SaveAnswer {
  QString fileName;  // empty: cancel
  // Counts from 1: with PNG, SVG and PDF filters, 3 picks PDF.
  int filterIndex = 1;
};

class ScriptedDialogs final : public Dialogs {
 public:
  QQueue<QString> openAnswers;  // empty text: cancel
  QQueue<SaveAnswer> saveAnswers;
  QList<OpenCall> openCalls;
  QList<SaveRequest> saveCalls;
  QStringList messages;
  QStringList errors;  // "title|text"
  QQueue<bool> questionAnswers;
  QStringList questions;
  QQueue<std::optional<FigureChoice>> figureAnswers;  // none: cancel
  QList<FigureChoice> figureCalls;

  QString getOpenFileName(QWidget*, const QString& title, const QString& directory, const QStringList& filters,
                          int filterIndex) override {
    openCalls.append({title, directory, filters, filterIndex});
    if (openAnswers.isEmpty()) {
      // qFail records the failure but does not leave the function, hence the return below.
      QTest::qFail("unexpected open dialog", __FILE__, __LINE__);
      return {};
    }
    return openAnswers.dequeue();
  }

  bool getSaveFileName(QWidget*, SaveRequest& request) override {
    // Copied before the answer overwrites the request, so the log keeps the name the program
    // suggested.
    saveCalls.append(request);
    if (saveAnswers.isEmpty()) {
      QTest::qFail("unexpected save dialog", __FILE__, __LINE__);
      return false;
    }
    const SaveAnswer answer = saveAnswers.dequeue();
    // A cancel still uses up its answer and leaves the request as it came.
    if (answer.fileName.isEmpty()) return false;
    request.fileName = answer.fileName;
    request.filterIndex = answer.filterIndex;
    return true;
  }

  void message(QWidget*, const QString& text) override { messages.append(text); }
  void error(QWidget*, const QString& title, const QString& text) override { errors.append(title + "|" + text); }
  bool question(QWidget*, const QString& text) override {
    questions.append(text);
    if (questionAnswers.isEmpty()) {
      QTest::qFail("unexpected question", __FILE__, __LINE__);
      return false;
    }
    return questionAnswers.dequeue();
  }
  bool figureOptions(QWidget*, FigureChoice& choice) override {
    figureCalls.append(choice);
    if (figureAnswers.isEmpty()) {
      QTest::qFail("unexpected figure dialog", __FILE__, __LINE__);
      return false;
    }
    const auto answer = figureAnswers.dequeue();
    // Without a value the caller's choice stays unchanged.
    if (answer) choice = *answer;
    return answer.has_value();
  }
};

}  // namespace hilvan::gui::test
