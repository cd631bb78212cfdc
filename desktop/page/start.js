  // Owns: what runs when the page opens: the library, old labels, pictures, the
  // resume of labeling and collection runs, the account.
  // Uses: library.js, labels.js, labeling.js, collection.js, account.js.
  loadLibrary().then(async () => {
    await adoptOldLabels();
    makeMissingPictures();
    labeling.resumeActive();
    collection.resumeActive();
  });
  refreshAccount();
