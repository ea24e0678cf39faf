/*
 * Fixed texts of the generated Angular front end: package manifest, workspace and TypeScript
 * configs, the HTML shell, global styles and one standalone root component. The pieces meet by
 * path and selector: angular.json points at src/main.ts, src/index.html, tsconfig.app.json and
 * src/styles.css; main.ts bootstraps AppComponent; index.html holds the app-root element the
 * component renders into.
 */
#include "daemon/jobs/templates/project_templates.hpp"

namespace ov::jobs::templates {

// @@PACKAGE_NAME@@ is the only marker; the build script just runs ng build.
const std::string_view kPackageJson = R"({
  "name": "@@PACKAGE_NAME@@",
  "version": "0.1.0",
  "private": true,
  "scripts": {
    "build": "ng build"
  },
  "dependencies": {
    "@angular/animations": "^20.0.0",
    "@angular/common": "^20.0.0",
    "@angular/compiler": "^20.0.0",
    "@angular/core": "^20.0.0",
    "@angular/forms": "^20.0.0",
    "@angular/platform-browser": "^20.0.0",
    "@angular/platform-browser-dynamic": "^20.0.0",
    "@angular/router": "^20.0.0",
    "rxjs": "^7.8.0",
    "zone.js": "^0.14.0"
  },
  "devDependencies": {
    "@angular/cli": "^20.0.0",
    "@angular/compiler-cli": "^20.0.0",
    "typescript": "^5.8.0"
  }
}
)";

// @@PROJECT_KEY@@ becomes the key of the workspace's only project, built with the application
// builder.
const std::string_view kAngularJson = R"({
  "$schema": "./node_modules/@angular/cli/lib/config/schema.json",
  "version": 1,
  "projects": {
    "@@PROJECT_KEY@@": {
      "projectType": "application",
      "root": "",
      "sourceRoot": "src",
      "architect": {
        "build": {
          "builder": "@angular/build:application",
          "options": {
            "browser": "src/main.ts",
            "index": "src/index.html",
            "tsConfig": "tsconfig.app.json",
            "assets": [],
            "styles": ["src/styles.css"]
          }
        }
      }
    }
  }
}
)";

const std::string_view kTsconfigJson = R"({
  "compileOnSave": false,
  "compilerOptions": {
    "target": "ES2022",
    "module": "ES2022",
    "moduleResolution": "bundler",
    "strict": true,
    "skipLibCheck": true,
    "useDefineForClassFields": false
  }
}
)";

// Extends the base config and compiles from src/main.ts, emitting into out-tsc/app.
const std::string_view kTsconfigAppJson = R"({
  "extends": "./tsconfig.json",
  "compilerOptions": {
    "outDir": "./out-tsc/app"
  },
  "files": ["src/main.ts"],
  "include": ["src/**/*.ts"]
}
)";

const std::string_view kIndexHtml = R"(<!doctype html>
<html lang="en">
  <head>
    <meta charset="utf-8">
    <meta name="viewport" content="width=device-width, initial-scale=1">
    <title>@@TITLE@@</title>
  </head>
  <body>
    <app-root></app-root>
  </body>
</html>
)";

const std::string_view kMainTs = R"(import { bootstrapApplication } from '@angular/platform-browser';
import { AppComponent } from './app/app.component';

bootstrapApplication(AppComponent).catch((error) => console.error(error));
)";

const std::string_view kStylesCss = R"(:root {
  color-scheme: dark;
  font-family: Inter, system-ui, sans-serif;
}

body {
  margin: 0;
  background: #0f172a;
  color: #e2e8f0;
}

main {
  max-width: 960px;
  margin: 0 auto;
  padding: 2rem;
}

section {
  background: rgba(15, 23, 42, 0.65);
  border: 1px solid rgba(148, 163, 184, 0.2);
  border-radius: 1rem;
  padding: 1rem;
}
)";

// Three markers: heading, description and the tagged session count, the last placed as plain text
// inside a sentence.
const std::string_view kAppComponentTs = R"(import { Component } from '@angular/core';

@Component({
  selector: 'app-root',
  standalone: true,
  template: `
    <main>
      <h1>@@HEADING@@</h1>
      <p>@@DESCRIPTION@@</p>
      <section>
        <h2>Discovery sources</h2>
        <p>This scaffold was compiled from @@SESSION_COUNT@@ tagged session(s).</p>
      </section>
    </main>
  `,
})
export class AppComponent {}
)";

}  // namespace ov::jobs::templates
